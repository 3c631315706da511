/*
 * Folds the limit files of the visited cgroup directories into one minimum.
 */
#include "http/process/memory.hpp"

#include <string>

namespace http {

std::optional<std::uint64_t> cgroup_memory_limit(std::string_view cgroup,
                                                 std::string_view mountinfo, const ReadFile &read) {
  std::optional<std::uint64_t> smallest;
  // A file that is unreadable or holds no number changes nothing, so nullopt remains when no file
  // gives a limit.
  auto take = [&](const std::optional<std::string> &text) {
    if (!text)
      return;
    auto limit = cgroup_number(*text);
    if (limit && (!smallest || *limit < *smallest))
      smallest = limit;
  };
  for_each_cgroup_dir(cgroup, mountinfo, "memory", [&](const std::string &dir, bool v2) {
    // Both files count: max at 2 GiB and high at 1 GiB give 1 GiB.
    if (v2) {
      take(read(dir + "/memory.max"));
      take(read(dir + "/memory.high"));
    } else {
      // v1 writes "no limit" as a number near 2^63, which the machine's memory caps.
      take(read(dir + "/memory.limit_in_bytes"));
    }
  });
  return smallest;
}

} // namespace http
