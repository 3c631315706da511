#include "http/process/cpus.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <bit>

#include <windows.h>
#else // Linux: the runtime's event loop is epoll's, so no other system builds
#include <cerrno>
#include <memory>

#include <sched.h>
#endif

namespace http {
namespace {

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos)
      return parts;
    text.remove_prefix(at + 1);
  }
}

bool contains(const std::vector<std::string_view> &list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// A number that is the whole of `text` (blanks around it aside); nullopt for anything else,
// "max" and "-1" included.
std::optional<std::uint64_t> number(std::string_view text) {
  auto first = text.find_first_not_of(" \t\n");
  auto last = text.find_last_not_of(" \t\n");
  if (first == std::string_view::npos)
    return std::nullopt;
  text = text.substr(first, last - first + 1);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

// Whole CPUs for a quota of `quota` microseconds of CPU time in each `period`, rounded up.
std::optional<unsigned> whole_cpus(std::optional<std::uint64_t> quota,
                                   std::optional<std::uint64_t> period) {
  if (!quota || !period || *quota == 0 || *period == 0)
    return std::nullopt;
  auto cpus = *quota / *period + (*quota % *period != 0);
  return static_cast<unsigned>(std::min<std::uint64_t>(cpus, 1u << 20));
}

// cgroup v2: cpu.max holds "<quota> <period>", its quota "max" when there is none.
std::optional<unsigned> v2_quota(const std::string &dir, const ReadFile &read) {
  auto text = read(dir + "/cpu.max");
  if (!text)
    return std::nullopt;
  auto fields = split(*text, ' ');
  if (fields.size() < 2)
    return std::nullopt;
  return whole_cpus(number(fields[0]), number(fields[1]));
}

// cgroup v1: the quota and the period in two files, the quota -1 when there is none.
std::optional<unsigned> v1_quota(const std::string &dir, const ReadFile &read) {
  auto quota = read(dir + "/cpu.cfs_quota_us");
  auto period = read(dir + "/cpu.cfs_period_us");
  if (!quota || !period)
    return std::nullopt;
  return whole_cpus(number(*quota), number(*period));
}

// mountinfo writes a blank, tab, line feed or backslash in a path as an octal escape ("\040").
std::string unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() &&
        std::all_of(field.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                    field.begin() + static_cast<std::ptrdiff_t>(i) + 4,
                    [](char c) { return c >= '0' && c <= '7'; })) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

// The part of the cgroup `path` below the mount's `root` ("" for the root itself, else starting
// with '/'); nullopt when the mount does not show that cgroup: its root is elsewhere, or the
// path climbs out of it ("/.." is how a cgroup namespace shows a cgroup outside its root).
std::optional<std::string> below(std::string_view root, std::string_view path) {
  if (root == "/")
    root = "";
  if (path.substr(0, root.size()) != root ||
      (path.size() > root.size() && path[root.size()] != '/'))
    return std::nullopt;
  std::string rest(path.substr(root.size()));
  while (!rest.empty() && rest.back() == '/')
    rest.pop_back();
  if (contains(split(rest, '/'), ".."))
    return std::nullopt;
  return rest;
}

struct Mount {
  std::string root, point, type;
  std::vector<std::string_view> options; // the file system's own ("rw,cpu,cpuacct" for cgroup v1)
};

// A line of mountinfo: "36 25 0:31 <root> <mount point> <options> [optional fields] - <type>
// <source> <file system options>".
std::optional<Mount> parse_mount(std::string_view line) {
  auto fields = split(line, ' ');
  auto dash = std::find(fields.begin(), fields.end(), "-");
  if (fields.size() < 5 || dash - fields.begin() < 6 || fields.end() - dash < 4)
    return std::nullopt;
  return Mount{unescape(fields[3]), unescape(fields[4]), std::string(dash[1]), split(dash[3], ',')};
}

} // namespace

std::optional<unsigned> cgroup_cpu_quota(std::string_view cgroup, std::string_view mountinfo,
                                         const ReadFile &read) {
  // Lines of /proc/self/cgroup: "<hierarchy>:<controllers>:<path>", "0::<path>" for cgroup v2.
  std::optional<std::string_view> v2_path, v1_path;
  for (auto line : split(cgroup, '\n')) {
    auto first = line.find(':');
    auto second = line.find(':', first == std::string_view::npos ? line.size() : first + 1);
    if (second == std::string_view::npos)
      continue;
    auto hierarchy = line.substr(0, first);
    auto controllers = line.substr(first + 1, second - first - 1);
    auto path = line.substr(second + 1);
    if (hierarchy == "0" && controllers.empty())
      v2_path = path;
    else if (contains(split(controllers, ','), "cpu"))
      v1_path = path;
  }

  std::optional<unsigned> smallest;
  for (auto line : split(mountinfo, '\n')) {
    auto mount = parse_mount(line);
    if (!mount)
      continue;
    bool v2 = mount->type == "cgroup2" && v2_path;
    bool v1 = mount->type == "cgroup" && v1_path && contains(mount->options, "cpu");
    if (!v2 && !v1)
      continue;
    auto rest = below(mount->root, v2 ? *v2_path : *v1_path);
    if (!rest)
      continue;
    // The process's cgroup, then each ancestor up to the mount's root.
    for (;;) {
      auto dir = mount->point + *rest;
      auto quota = v2 ? v2_quota(dir, read) : v1_quota(dir, read);
      if (quota && (!smallest || *quota < *smallest))
        smallest = quota;
      if (rest->empty())
        break;
      rest->erase(rest->rfind('/'));
    }
  }
  return smallest;
}

unsigned usable_cpus(unsigned affinity, std::optional<unsigned> quota) {
  return std::max(1u, quota ? std::min(affinity, *quota) : affinity);
}

#ifdef _WIN32

unsigned usable_cpus() {
  DWORD_PTR process_mask = 0, system_mask = 0;
  // A mask covers one processor group (64 processors at most). When it restricts nothing (the
  // system's own, also when all 64 bits are set) the process may run on every group's
  // processors; a process already spread over several groups gets no mask (0).
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) &&
      process_mask != 0 && process_mask != system_mask)
    return std::max(1u, static_cast<unsigned>(std::popcount(process_mask)));
  return std::max(1u, static_cast<unsigned>(::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS)));
}

#else

namespace {

// The CPUs of the calling thread's affinity mask (the process's, before any thread is started),
// in a set large enough for the kernel's: it refuses one smaller than its own (EINVAL).
unsigned affinity_cpus() {
  for (int size = 1024; size <= (1 << 22); size *= 2) {
    std::unique_ptr<cpu_set_t, void (*)(cpu_set_t *)> set(CPU_ALLOC(size),
                                                          [](cpu_set_t *s) { CPU_FREE(s); });
    if (!set)
      break;
    auto bytes = CPU_ALLOC_SIZE(size);
    if (::sched_getaffinity(0, bytes, set.get()) == 0)
      return static_cast<unsigned>(CPU_COUNT_S(bytes, set.get()));
    if (errno != EINVAL)
      break;
  }
  return std::thread::hardware_concurrency();
}

std::optional<std::string> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad())
    return std::nullopt;
  return text.str();
}

} // namespace

unsigned usable_cpus() {
  auto cgroup = read_file("/proc/self/cgroup");
  auto mountinfo = read_file("/proc/self/mountinfo");
  std::optional<unsigned> quota;
  if (cgroup && mountinfo)
    quota = cgroup_cpu_quota(*cgroup, *mountinfo, read_file);
  return usable_cpus(affinity_cpus(), quota);
}

#endif

} // namespace http
