#include "http/process/cpus.hpp"

#include <algorithm>
#include <cstdint>

namespace http {
namespace {

// Whole CPUs for a quota of `quota` microseconds of CPU time in each `period`, rounded up.
std::optional<unsigned> whole_cpus(std::optional<std::uint64_t> quota,
                                   std::optional<std::uint64_t> period) {
  if (!quota || !period || *quota == 0 || *period == 0)
    return std::nullopt;
  auto cpus = *quota / *period + (*quota % *period != 0);
  return static_cast<unsigned>(std::min<std::uint64_t>(cpus, 1u << 20));
}

// cgroup v2: cpu.max holds "<quota> <period>", its quota "max" when there is none.
std::optional<unsigned> v2_quota(const std::string &dir, const ReadFile &read) {
  auto text = read(dir + "/cpu.max");
  if (!text)
    return std::nullopt;
  std::string_view fields = *text;
  auto blank = fields.find(' ');
  if (blank == std::string_view::npos)
    return std::nullopt;
  return whole_cpus(cgroup_number(fields.substr(0, blank)),
                    cgroup_number(fields.substr(blank + 1)));
}

// cgroup v1: the quota and the period in two files, the quota -1 when there is none.
std::optional<unsigned> v1_quota(const std::string &dir, const ReadFile &read) {
  auto quota = read(dir + "/cpu.cfs_quota_us");
  auto period = read(dir + "/cpu.cfs_period_us");
  if (!quota || !period)
    return std::nullopt;
  return whole_cpus(cgroup_number(*quota), cgroup_number(*period));
}

} // namespace

std::optional<unsigned> cgroup_cpu_quota(std::string_view cgroup, std::string_view mountinfo,
                                         const ReadFile &read) {
  std::optional<unsigned> smallest;
  for_each_cgroup_dir(cgroup, mountinfo, "cpu", [&](const std::string &dir, bool v2) {
    auto quota = v2 ? v2_quota(dir, read) : v1_quota(dir, read);
    if (quota && (!smallest || *quota < *smallest))
      smallest = quota;
  });
  return smallest;
}

unsigned usable_cpus(unsigned affinity, std::optional<unsigned> quota) {
  return std::max(1u, quota ? std::min(affinity, *quota) : affinity);
}

} // namespace http
