#include "http/process/memory.hpp"

#include <algorithm>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace http {

std::optional<std::uint64_t> cgroup_memory_limit(std::string_view cgroup,
                                                 std::string_view mountinfo, const ReadFile &read) {
  std::optional<std::uint64_t> smallest;
  auto take = [&](const std::optional<std::string> &text) {
    if (!text)
      return;
    auto limit = cgroup_number(*text);
    if (limit && (!smallest || *limit < *smallest))
      smallest = limit;
  };
  for_each_cgroup_dir(cgroup, mountinfo, "memory", [&](const std::string &dir, bool v2) {
    if (v2) {
      take(read(dir + "/memory.max"));
      take(read(dir + "/memory.high"));
    } else {
      // v1 writes "no limit" as a number near 2^63, which the machine's memory caps.
      take(read(dir + "/memory.limit_in_bytes"));
    }
  });
  return smallest;
}

#ifdef _WIN32

std::uint64_t memory_limit() {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION job{};
  // Without a job (nullptr: the process's own, if any) the query fails and only the machine's
  // memory counts.
  if (::QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &job, sizeof job,
                                  nullptr)) {
    std::uint64_t limit = 0;
    auto flags = job.BasicLimitInformation.LimitFlags;
    if (flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY)
      limit = job.ProcessMemoryLimit;
    if ((flags & JOB_OBJECT_LIMIT_JOB_MEMORY) && (limit == 0 || job.JobMemoryLimit < limit))
      limit = job.JobMemoryLimit;
    if (limit != 0)
      return limit;
  }
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  return ::GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : 0;
}

#else

std::uint64_t memory_limit() {
  auto pages = ::sysconf(_SC_PHYS_PAGES);
  auto page_size = ::sysconf(_SC_PAGESIZE);
  std::uint64_t machine = pages > 0 && page_size > 0 ? static_cast<std::uint64_t>(pages) *
                                                           static_cast<std::uint64_t>(page_size)
                                                     : 0;
#ifdef __linux__
  auto cgroup = read_system_file("/proc/self/cgroup");
  auto mountinfo = read_system_file("/proc/self/mountinfo");
  if (cgroup && mountinfo)
    if (auto limit = cgroup_memory_limit(*cgroup, *mountinfo, read_system_file))
      return machine == 0 ? *limit : std::min(machine, *limit);
#endif
  return machine;
}

#endif

} // namespace http
