// How many CPUs the process may use: what sizes the event-loop threads. Not the machine's count:
// a process pinned to some CPUs (taskset, a cpuset) or held to a CPU quota (a container's CPU
// limit) that ran a thread per host CPU would have them wait on each other or be throttled.
#pragma once

#include <optional>
#include <string_view>

#include "http/process/cgroup.hpp"

namespace http {

// The CPUs the process may use, at least 1:
// - on Linux, the CPUs of its affinity mask, capped by the CPU quota of its cgroups (below),
//   rounded up;
// - on Windows, the CPUs of its affinity mask; all the active processors (of every processor
//   group) when the mask does not restrict it.
unsigned usable_cpus();

// The count from the CPUs of the affinity mask and the cgroups' quota (Linux): the quota caps the
// count, never raises it; at least 1.
unsigned usable_cpus(unsigned affinity, std::optional<unsigned> quota);

// The CPU quota that the cgroups of a process set, in CPUs rounded up; nullopt when none does.
// `cgroup` and `mountinfo` are the texts of /proc/self/cgroup and /proc/self/mountinfo. The quota
// files (v2 cpu.max, v1 cpu.cfs_quota_us over cpu.cfs_period_us, in the hierarchy of the cpu
// controller) are read through `read` in the process's cgroup and each of its ancestors
// (for_each_cgroup_dir, cgroup.hpp): the smallest counts.
std::optional<unsigned> cgroup_cpu_quota(std::string_view cgroup, std::string_view mountinfo,
                                         const ReadFile &read);

} // namespace http
