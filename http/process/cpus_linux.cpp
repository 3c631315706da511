// The CPUs a Linux process may use: its affinity mask, and its cgroups' quota read from /proc.
#include "http/process/cpus.hpp"

#include <cerrno>
#include <memory>
#include <thread>

#include <sched.h>

namespace http {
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

} // namespace http
