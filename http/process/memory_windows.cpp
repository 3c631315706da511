// The memory a Windows process may use: the limit of its job object, else the machine's.
#include "http/process/memory.hpp"

#include <windows.h>

namespace http {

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

} // namespace http
