// Where the limits a cgroup sets on the process are found: the process's cgroup in each
// hierarchy that holds a given controller, and every ancestor of it, since a limit on an ancestor
// holds for all below it. What the CPU count (cpus.hpp) and the memory limit (memory.hpp) read.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// Reads a file whole; nullopt when it cannot be read (missing, say).
using ReadFile = std::function<std::optional<std::string>(const std::string &path)>;

// Calls `visit(dir, v2)` for the directory of the process's cgroup and then each of its
// ancestors, in every hierarchy mounted where the process can see it: the cgroup v2 one (`v2`
// true), and the v1 hierarchies whose controllers include `v1_controller`. `cgroup` and
// `mountinfo` are the texts of /proc/self/cgroup and /proc/self/mountinfo, which say which cgroup
// the process is in and where each hierarchy is mounted. A mount that does not show the process's
// cgroup (its root is not a prefix of the cgroup's path) says nothing about the process.
void for_each_cgroup_dir(std::string_view cgroup, std::string_view mountinfo,
                         std::string_view v1_controller,
                         const std::function<void(const std::string &dir, bool v2)> &visit);

// A number that is the whole of `text` (blanks around it aside); nullopt for anything else,
// "max" and "-1" included.
std::optional<std::uint64_t> cgroup_number(std::string_view text);

// Reads a file of the running system (/proc, /sys); nullopt when it cannot be read.
std::optional<std::string> read_system_file(const std::string &path);

} // namespace http
