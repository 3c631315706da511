/*
 * Checks how the memory limit of a process is found from its cgroups, without touching the real
 * system. Each row of a table gives cgroup_memory_limit the text of the two /proc files and a map
 * of limit files, and states the bytes it must return, or nothing when no limit applies. The rows
 * cover v2, v1 and both together.
 */
#include "http/process/memory.hpp"

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/cgroup_mounts.hpp"

namespace http {
namespace {

using support::v1_mounts;
using support::v2_mounts;

// Being 64 bits wide, it keeps products such as 64 * mi in 64 bits; that one is 67108864, the
// number written in the files.
constexpr std::uint64_t mi = std::uint64_t{1024} * 1024;

struct Case {
  const char *name;
  const char *cgroup;    // /proc/self/cgroup
  const char *mountinfo; // /proc/self/mountinfo
  // Full path to contents; some rows place a limit where it must not be read, such as under the
  // cpu hierarchy.
  std::map<std::string, std::string> files;
  // In bytes, and empty when no limit is found. An unlimited v1 cgroup is not empty: its file
  // holds a number, which comes back as it is.
  std::optional<std::uint64_t> limit;
};

// The smallest limit wins, over the levels of the path and over the two files of a v2 level: with
// memory.max at 128 MiB and memory.high at 96 MiB, 96 is expected. "max" sets no limit, and
// neither does text that is not a plain number, so "64M" is ignored and not taken for 64.
const Case cases[] = {
    {"v2, the pod's limit",
     "0::/pod/ctr\n",
     v2_mounts,
     {{"/sys/fs/cgroup/pod/ctr/memory.max", "67108864\n"},
      {"/sys/fs/cgroup/pod/ctr/memory.high", "max\n"}},
     64 * mi},
    {"v2, max everywhere: none",
     "0::/a/b\n",
     v2_mounts,
     {{"/sys/fs/cgroup/a/b/memory.max", "max\n"},
      {"/sys/fs/cgroup/a/b/memory.high", "max\n"},
      {"/sys/fs/cgroup/a/memory.max", "max\n"}},
     {}},
    {"v2, memory.high below memory.max",
     "0::/a\n",
     v2_mounts,
     {{"/sys/fs/cgroup/a/memory.max", "134217728\n"},
      {"/sys/fs/cgroup/a/memory.high", "100663296\n"}},
     96 * mi},
    {"v2, nested: the smallest, on an ancestor",
     "0::/kubepods/burstable/pod1/ctr\n",
     v2_mounts,
     {{"/sys/fs/cgroup/kubepods/burstable/pod1/ctr/memory.max", "max\n"},
      {"/sys/fs/cgroup/kubepods/burstable/pod1/memory.max", "268435456\n"},
      {"/sys/fs/cgroup/kubepods/burstable/memory.max", "max\n"},
      {"/sys/fs/cgroup/kubepods/memory.max", "1073741824\n"}},
     256 * mi},
    {"v2, container with a namespace: the process at the mount's root",
     "0::/\n",
     "40 30 0:26 / /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n",
     {{"/sys/fs/cgroup/memory.max", "67108864\n"}},
     64 * mi},
    {"v2, mount root not a prefix of the path: nothing read there",
     "0::/system.slice/other.scope\n",
     "40 30 0:26 /system.slice/docker-abc.scope /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n",
     {{"/sys/fs/cgroup/memory.max", "67108864\n"},
      {"/sys/fs/cgroup/system.slice/other.scope/memory.max", "67108864\n"}},
     {}},
    {"v1, the limit of the memory hierarchy",
     "4:memory:/docker/abc\n3:cpu,cpuacct:/\n0::/\n",
     v1_mounts,
     {{"/sys/fs/cgroup/memory/docker/abc/memory.limit_in_bytes", "67108864\n"},
      {"/sys/fs/cgroup/memory/docker/memory.limit_in_bytes", "9223372036854771712\n"}},
     64 * mi},
    {"v1, unlimited: its huge number, which the machine's memory caps",
     "4:memory:/a\n",
     v1_mounts,
     {{"/sys/fs/cgroup/memory/a/memory.limit_in_bytes", "9223372036854771712\n"}},
     9223372036854771712u},
    {"v1, nested: the limit on an ancestor",
     "4:memory:/a/b\n",
     v1_mounts,
     {{"/sys/fs/cgroup/memory/a/b/memory.limit_in_bytes", "9223372036854771712\n"},
      {"/sys/fs/cgroup/memory/a/memory.limit_in_bytes", "33554432\n"}},
     32 * mi},
    {"v1, files of another controller's hierarchy are not read",
     "4:memory:/a\n3:cpu,cpuacct:/a\n",
     "35 31 0:32 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n",
     {{"/sys/fs/cgroup/cpu,cpuacct/a/memory.limit_in_bytes", "33554432\n"}},
     {}},
    {"v1 and v2 both: the smaller",
     "4:memory:/a\n0::/a\n",
     v1_mounts,
     {{"/sys/fs/cgroup/memory/a/memory.limit_in_bytes", "67108864\n"},
      {"/sys/fs/cgroup/unified/a/memory.max", "33554432\n"}},
     32 * mi},
    {"missing files: none", "0::/a\n", v2_mounts, {}, {}},
    {"no cgroup file (read failed: empty)",
     "",
     v2_mounts,
     {{"/sys/fs/cgroup/memory.max", "67108864\n"}},
     {}},
    {"no mount table", "0::/a\n", "", {{"/sys/fs/cgroup/a/memory.max", "67108864\n"}}, {}},
    {"malformed limit files: ignored",
     "0::/a\n",
     v2_mounts,
     {{"/sys/fs/cgroup/a/memory.max", "64M\n"}, {"/sys/fs/cgroup/memory.max", "\n"}},
     {}},
};

TEST(Memory, CgroupLimitFromFileContents) {
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The comparison is of optionals, so a limit of 0 would not pass for a missing one.
    EXPECT_EQ(cgroup_memory_limit(c.cgroup, c.mountinfo, support::files_reader(c.files)), c.limit);
  }
}

} // namespace
} // namespace http
