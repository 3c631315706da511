#include "http/process/cgroup.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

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

void for_each_cgroup_dir(std::string_view cgroup, std::string_view mountinfo,
                         std::string_view v1_controller,
                         const std::function<void(const std::string &dir, bool v2)> &visit) {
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
    else if (contains(split(controllers, ','), v1_controller))
      v1_path = path;
  }

  for (auto line : split(mountinfo, '\n')) {
    auto mount = parse_mount(line);
    if (!mount)
      continue;
    bool v2 = mount->type == "cgroup2" && v2_path;
    bool v1 = mount->type == "cgroup" && v1_path && contains(mount->options, v1_controller);
    if (!v2 && !v1)
      continue;
    auto rest = below(mount->root, v2 ? *v2_path : *v1_path);
    if (!rest)
      continue;
    // The process's cgroup, then each ancestor up to the mount's root.
    for (;;) {
      visit(mount->point + *rest, v2);
      if (rest->empty())
        break;
      rest->erase(rest->rfind('/'));
    }
  }
}

std::optional<std::uint64_t> cgroup_number(std::string_view text) {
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

std::optional<std::string> read_system_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad())
    return std::nullopt;
  return text.str();
}

} // namespace http
