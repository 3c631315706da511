// The memory a Linux process may use: the machine's, capped by its cgroups' limit read from /proc.
#include "http/process/memory.hpp"

#include <algorithm>

#include <unistd.h>

namespace http {

std::uint64_t memory_limit() {
  auto pages = ::sysconf(_SC_PHYS_PAGES);
  auto page_size = ::sysconf(_SC_PAGESIZE);
  std::uint64_t machine = pages > 0 && page_size > 0 ? static_cast<std::uint64_t>(pages) *
                                                           static_cast<std::uint64_t>(page_size)
                                                     : 0;
  auto cgroup = read_system_file("/proc/self/cgroup");
  auto mountinfo = read_system_file("/proc/self/mountinfo");
  if (cgroup && mountinfo)
    if (auto limit = cgroup_memory_limit(*cgroup, *mountinfo, read_system_file))
      return machine == 0 ? *limit : std::min(machine, *limit);
  return machine;
}

} // namespace http
