// The CPUs a Windows process may use: its affinity mask, or every active processor when the mask
// restricts nothing.
#include "http/process/cpus.hpp"

#include <algorithm>
#include <bit>

#include <windows.h>

namespace http {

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

} // namespace http
