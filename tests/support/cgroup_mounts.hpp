// Mount tables (/proc/self/mountinfo) for the tests of what the cgroups allow a process: a host
// with cgroup v2 only, and one with the cpu and memory controllers in v1 hierarchies (the v2 one
// mounted beside them, as systemd does); and a reader of the files a case gives.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace support {

// Reads from `files` (path to contents): a file it does not hold is missing.
inline auto files_reader(const std::map<std::string, std::string> &files) {
  return [&files](const std::string &path) -> std::optional<std::string> {
    auto found = files.find(path);
    if (found == files.end())
      return std::nullopt;
    return found->second;
  };
}

constexpr const char *v2_mounts =
    "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
    "30 22 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate\n";
constexpr const char *v1_mounts =
    "31 22 0:28 / /sys/fs/cgroup ro,nosuid - tmpfs tmpfs ro,mode=755\n"
    "32 31 0:29 / /sys/fs/cgroup/unified rw,nosuid - cgroup2 cgroup2 rw\n"
    "34 31 0:31 / /sys/fs/cgroup/cpuset rw,nosuid shared:9 - cgroup cgroup rw,cpuset\n"
    "35 31 0:32 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:10 - cgroup cgroup "
    "rw,cpu,cpuacct\n"
    "36 31 0:33 / /sys/fs/cgroup/memory rw,nosuid shared:11 - cgroup cgroup rw,memory\n";

} // namespace support
