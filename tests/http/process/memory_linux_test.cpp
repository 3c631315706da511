// The memory limit of this very process, through memory_limit() itself: in bytes, as the budget
// takes it. Linux only: the figures to compare with are in its /proc.
#include "http/process/memory.hpp"

#include <algorithm>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace http {
namespace {

// MemTotal of /proc/meminfo, in bytes (the file gives KiB); 0 if not found.
std::uint64_t machine_memory() {
  std::istringstream info(read_system_file("/proc/meminfo").value_or(""));
  for (std::string line; std::getline(info, line);)
    if (line.starts_with("MemTotal:"))
      return std::stoull(line.substr(9)) * 1024;
  return 0;
}

// The machine's memory as the kernel counts it in /proc/meminfo, or the limit of the process's
// cgroups when that is smaller: the same bytes, within a page (MemTotal and the system's page
// count are one figure, in KiB and in pages; a page is 64 KiB at most).
TEST(Memory, LimitOfThisProcessInBytes) {
  auto machine = machine_memory();
  ASSERT_GT(machine, 0u) << "no MemTotal in /proc/meminfo";
  auto expected = machine;
  auto cgroup = read_system_file("/proc/self/cgroup");
  auto mountinfo = read_system_file("/proc/self/mountinfo");
  if (cgroup && mountinfo)
    if (auto limit = cgroup_memory_limit(*cgroup, *mountinfo, read_system_file))
      expected = std::min(expected, *limit);
  auto limit = memory_limit();
  auto difference = limit > expected ? limit - expected : expected - limit;
  EXPECT_LT(difference, 64u * 1024) << "memory_limit() " << limit << ", expected " << expected
                                    << " bytes (the machine's: " << machine << ")";
}

} // namespace
} // namespace http
