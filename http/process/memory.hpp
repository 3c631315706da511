// How much memory the process may use: what sizes the budget of the bytes the server holds for
// its connections (http/runtime/budget.hpp). A process held to a container's memory limit that
// sized itself by the machine's memory would be killed by the kernel long before it got there.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "http/process/cgroup.hpp"

namespace http {

// The memory the process may use, in bytes:
// - on Linux, the machine's physical memory, capped by the memory limit of its cgroups (below);
// - on Windows, the limit of the job object it runs in (per process or for the whole job), else
//   the machine's physical memory;
// - 0 when not even the machine's memory can be learnt.
std::uint64_t memory_limit();

// The memory limit that the cgroups of a process set, in bytes; nullopt when none does.
// `cgroup` and `mountinfo` are the texts of /proc/self/cgroup and /proc/self/mountinfo. The limit
// files (v2 memory.max and memory.high, above which the kernel throttles the cgroup and reclaims
// its memory hard; v1 memory.limit_in_bytes, in the hierarchy of the memory controller) are read
// through `read` in the process's cgroup and each of its ancestors (for_each_cgroup_dir,
// cgroup.hpp): the smallest counts. "max" is no limit.
std::optional<std::uint64_t> cgroup_memory_limit(std::string_view cgroup,
                                                 std::string_view mountinfo, const ReadFile &read);

} // namespace http
