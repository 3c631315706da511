/*
 * Checks how the number of CPUs a process may use is worked out, in two steps. A table first gives
 * cgroup_cpu_quota the text of the two /proc files and a map of file contents in place of the real
 * file system, so its rows do not depend on the machine they run on. The result, a whole number of
 * CPUs or nothing, is what usable_cpus then combines with the affinity's count, tested here on
 * plain numbers. Only the last test calls usable_cpus without arguments, and so it checks bounds
 * instead of an exact value.
 */
#include "http/process/cpus.hpp"

#include <map>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/cgroup_mounts.hpp"

namespace http {
namespace {

using support::v1_mounts;
using support::v2_mounts;

// The rows below fill these fields by position, so reordering them means changing the rows too.
struct Case {
  const char *name;
  // Each line reads hierarchy:controllers:path. The line starting with "0::" is the v2 one; a v1
  // line names its controllers, as in "4:cpu,cpuacct:/a".
  const char *cgroup;    // /proc/self/cgroup
  // The fourth field is the mount's root inside the hierarchy and the fifth is where it is
  // mounted; the file system type follows the " - ". The process's path counts from that root:
  // with root and path both /system.slice/docker-abc.scope, the file to read is
  // /sys/fs/cgroup/cpu.max itself.
  const char *mountinfo; // /proc/self/mountinfo
  // Full path to contents. Some rows hold files that must not be consulted, with a limit that
  // would change the answer if they were: for /ab under the mount root /a, the file at
  // /sys/fs/cgroup/b would give 1 where no limit is expected.
  std::map<std::string, std::string> files;
  // Empty when no limit applies, which differs from a limit of 0.
  std::optional<unsigned> cpus;
};

// The expected count is quota divided by period, rounded up, and the smallest along the path from
// the process's cgroup to its ancestors. In the kubepods row the container has no limit, pod1
// gives 400000/100000 = 4 and kubepods 250000/100000 = 2.5, so 3 is expected. "max" in v2 and -1
// in v1 set no limit at their level. A quota without its period, a quota of 0 or one that is not a
// number is passed over as well, so the malformed row expects nothing.
const Case cases[] = {
    {"v2, no cpu controller enabled (no cpu.max)",
     "0::/app.slice/web.service\n",
     v2_mounts,
     {},
     {}},
    {"v2, quota max",
     "0::/app.slice/web.service\n",
     v2_mounts,
     {{"/sys/fs/cgroup/app.slice/web.service/cpu.max", "max 100000\n"},
      {"/sys/fs/cgroup/app.slice/cpu.max", "max 100000\n"}},
     {}},
    {"v2, half a CPU: 1",
     "0::/app.slice/web.service\n",
     v2_mounts,
     {{"/sys/fs/cgroup/app.slice/web.service/cpu.max", "50000 100000\n"}},
     1},
    {"v2, one and a half: 2",
     "0::/app.slice/web.service\n",
     v2_mounts,
     {{"/sys/fs/cgroup/app.slice/web.service/cpu.max", "150000 100000\n"}},
     2},
    {"v2, exactly 3 over another period",
     "0::/a\n",
     v2_mounts,
     {{"/sys/fs/cgroup/a/cpu.max", "150000 50000\n"}},
     3},
    {"v2, nested: the smallest limit, on an ancestor",
     "0::/kubepods/burstable/pod1/ctr\n",
     v2_mounts,
     {{"/sys/fs/cgroup/kubepods/burstable/pod1/ctr/cpu.max", "max 100000\n"},
      {"/sys/fs/cgroup/kubepods/burstable/pod1/cpu.max", "400000 100000\n"},
      {"/sys/fs/cgroup/kubepods/burstable/cpu.max", "max 100000\n"},
      {"/sys/fs/cgroup/kubepods/cpu.max", "250000 100000\n"}},
     3},
    {"v2, nested: a smaller limit below a larger one",
     "0::/a/b\n",
     v2_mounts,
     {{"/sys/fs/cgroup/a/b/cpu.max", "100000 100000\n"},
      {"/sys/fs/cgroup/a/cpu.max", "800000 100000\n"}},
     1},
    {"v2, cgroup namespace: the process at its root \"/\"",
     "0::/\n",
     "40 30 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
     {{"/sys/fs/cgroup/cpu.max", "200000 100000\n"}},
     2},
    {"v2, container without a namespace: the mount's root is the process's cgroup",
     "0::/system.slice/docker-abc.scope\n",
     "40 30 0:26 /system.slice/docker-abc.scope /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n",
     {{"/sys/fs/cgroup/cpu.max", "50000 100000\n"},
      {"/sys/fs/cgroup/system.slice/docker-abc.scope/cpu.max", "400000 100000\n"}},
     1},
    {"v2, mount root not a prefix of the path: nothing read there",
     "0::/system.slice/other.scope\n",
     "40 30 0:26 /system.slice/docker-abc.scope /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n",
     {{"/sys/fs/cgroup/cpu.max", "50000 100000\n"},
      {"/sys/fs/cgroup/system.slice/other.scope/cpu.max", "50000 100000\n"}},
     {}},
    {"v2, mount root a prefix of a name only (/a of /ab)",
     "0::/ab\n",
     "40 30 0:26 /a /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
     {{"/sys/fs/cgroup/cpu.max", "50000 100000\n"}, {"/sys/fs/cgroup/b/cpu.max", "50000 100000\n"}},
     {}},
    {"v2, a cgroup outside the namespace's root (/..)",
     "0::/../sibling\n",
     v2_mounts,
     {{"/sys/fs/cgroup/cpu.max", "50000 100000\n"}, {"/sibling/cpu.max", "50000 100000\n"}},
     {}},
    {"v2, a mount point with a blank (written \\040)",
     "0::/a\n",
     "40 30 0:26 / /run/my\\040cgroups rw - cgroup2 cgroup2 rw\n",
     {{"/run/my cgroups/a/cpu.max", "200000 100000\n"}},
     2},
    {"v1, quota over period, rounded up",
     "4:cpu,cpuacct:/user.slice\n2:cpuset:/\n0::/user.slice\n",
     v1_mounts,
     {{"/sys/fs/cgroup/cpu,cpuacct/user.slice/cpu.cfs_quota_us", "250000\n"},
      {"/sys/fs/cgroup/cpu,cpuacct/user.slice/cpu.cfs_period_us", "100000\n"}},
     3},
    {"v1, quota -1",
     "4:cpu,cpuacct:/user.slice\n0::/user.slice\n",
     v1_mounts,
     {{"/sys/fs/cgroup/cpu,cpuacct/user.slice/cpu.cfs_quota_us", "-1\n"},
      {"/sys/fs/cgroup/cpu,cpuacct/user.slice/cpu.cfs_period_us", "100000\n"},
      {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
      {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
     {}},
    {"v1, nested: the limit on an ancestor",
     "4:cpu,cpuacct:/docker/abc\n",
     v1_mounts,
     {{"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "-1\n"},
      {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"},
      {"/sys/fs/cgroup/cpu,cpuacct/docker/cpu.cfs_quota_us", "50000\n"},
      {"/sys/fs/cgroup/cpu,cpuacct/docker/cpu.cfs_period_us", "100000\n"}},
     1},
    {"v1, the cpu hierarchy not mounted: the cpuset and cpuacct mounts are not read",
     "12:cpuset:/a\n4:cpu:/a\n3:cpuacct:/a\n",
     "34 31 0:31 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n"
     "36 31 0:33 / /sys/fs/cgroup/cpuacct rw - cgroup cgroup rw,cpuacct\n",
     {{"/sys/fs/cgroup/cpuset/a/cpu.cfs_quota_us", "50000\n"},
      {"/sys/fs/cgroup/cpuset/a/cpu.cfs_period_us", "100000\n"},
      {"/sys/fs/cgroup/cpuacct/a/cpu.cfs_quota_us", "50000\n"},
      {"/sys/fs/cgroup/cpuacct/a/cpu.cfs_period_us", "100000\n"}},
     {}},
    {"v1 and v2 both: the smaller",
     "4:cpu,cpuacct:/a\n0::/a\n",
     v1_mounts,
     {{"/sys/fs/cgroup/cpu,cpuacct/a/cpu.cfs_quota_us", "300000\n"},
      {"/sys/fs/cgroup/cpu,cpuacct/a/cpu.cfs_period_us", "100000\n"},
      {"/sys/fs/cgroup/unified/a/cpu.max", "200000 100000\n"}},
     2},
    {"v1 without its period file",
     "4:cpu,cpuacct:/a\n",
     v1_mounts,
     {{"/sys/fs/cgroup/cpu,cpuacct/a/cpu.cfs_quota_us", "50000\n"}},
     {}},
    {"no cgroup file (read failed: empty)",
     "",
     v2_mounts,
     {{"/sys/fs/cgroup/cpu.max", "50000 100000\n"}},
     {}},
    {"no mount table", "0::/a\n", "", {{"/sys/fs/cgroup/a/cpu.max", "50000 100000\n"}}, {}},
    {"v2 hierarchy not mounted",
     "0::/a\n",
     v1_mounts,
     {{"/sys/fs/cgroup/a/cpu.max", "50000 100000\n"}},
     {}},
    {"malformed quota files",
     "0::/a/b\n",
     v2_mounts,
     {{"/sys/fs/cgroup/a/b/cpu.max", "50000\n"},
      {"/sys/fs/cgroup/a/cpu.max", "0 100000\n"},
      {"/sys/fs/cgroup/cpu.max", "x100 100000\n"}},
     {}},
};

TEST(Cpus, CgroupQuotaFromFileContents) {
  for (const auto &c : cases) {
    // Names the row in a failure's message, as the check is the same line for all of them.
    SCOPED_TRACE(c.name);
    // An empty optional equals only another empty one, so a row without a limit fails on any
    // number at all. A mismatch does not stop the loop, and the later rows still run.
    EXPECT_EQ(cgroup_cpu_quota(c.cgroup, c.mountinfo, support::files_reader(c.files)), c.cpus);
  }
}

// A quota caps the CPUs of the affinity mask and never adds to them.
TEST(Cpus, TheQuotaCapsTheAffinitysCount) {
  EXPECT_EQ(usable_cpus(8, std::nullopt), 8u);
  EXPECT_EQ(usable_cpus(8, 2u), 2u);
  EXPECT_EQ(usable_cpus(2, 8u), 2u);
  // The result has a floor of 1: neither an empty affinity count nor a quota of 0 may leave the
  // program without a CPU to run on.
  EXPECT_EQ(usable_cpus(0, std::nullopt), 1u);
  EXPECT_EQ(usable_cpus(4, 0u), 1u);
}

// On this machine, whatever it is: at least one, and never more than the processors it has.
TEST(Cpus, UsableCpusBetweenOneAndTheMachines) {
  auto cpus = usable_cpus();
  EXPECT_GE(cpus, 1u);
  // The standard lets hardware_concurrency return 0 when the number is not known, and then there
  // is no upper bound to compare with.
  if (auto machine = std::thread::hardware_concurrency(); machine > 0) {
    EXPECT_LE(cpus, machine);
  }
}

} // namespace
} // namespace http
