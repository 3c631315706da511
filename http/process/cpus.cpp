#include "http/process/cpus.hpp"

#include <algorithm>
#include <cstdint>
#include <thread>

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
  std::string_view fields = *text;
  auto blank = fields.find(' ');
  if (blank == std::string_view::npos)
    return std::nullopt;
  return whole_cpus(cgroup_number(fields.substr(0, blank)),
                    cgroup_number(fields.substr(blank + 1)));
}

// cgroup v1: the quota and the period in two files, the quota -1 when there is none.
std::optional<unsigned> v1_quota(const std::string &dir, const ReadFile &read) {
  auto quota = read(dir + "/cpu.cfs_quota_us");
  auto period = read(dir + "/cpu.cfs_period_us");
  if (!quota || !period)
    return std::nullopt;
  return whole_cpus(cgroup_number(*quota), cgroup_number(*period));
}

} // namespace

std::optional<unsigned> cgroup_cpu_quota(std::string_view cgroup, std::string_view mountinfo,
                                         const ReadFile &read) {
  std::optional<unsigned> smallest;
  for_each_cgroup_dir(cgroup, mountinfo, "cpu", [&](const std::string &dir, bool v2) {
    auto quota = v2 ? v2_quota(dir, read) : v1_quota(dir, read);
    if (quota && (!smallest || *quota < *smallest))
      smallest = quota;
  });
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

} // namespace

unsigned usable_cpus() {
  auto cgroup = read_system_file("/proc/self/cgroup");
  auto mountinfo = read_system_file("/proc/self/mountinfo");
  std::optional<unsigned> quota;
  if (cgroup && mountinfo)
    quota = cgroup_cpu_quota(*cgroup, *mountinfo, read_system_file);
  return usable_cpus(affinity_cpus(), quota);
}

#endif

} // namespace http
