#include "http/runtime/budget.hpp"

#include <algorithm>

#include "http/process/cpus.hpp"
#include "http/process/memory.hpp"

namespace http {

std::size_t ConnectionBudget::default_share() {
  static const std::size_t share = [] {
    std::uint64_t limit = memory_limit();
    if (limit == 0)
      limit = std::uint64_t{1} << 30; // the machine's memory unknown: as if 1 GiB
    auto bytes = limit / 4 / usable_cpus();
    return static_cast<std::size_t>(std::min<std::uint64_t>(bytes, SIZE_MAX));
  }();
  return share;
}

ConnectionBudget &ConnectionBudget::current() {
  thread_local ConnectionBudget budget{default_share()};
  return budget;
}

bool ConnectionBudget::ask(std::size_t charged, std::size_t more) {
  // Those who wait do not fit (each is granted as soon as it does), so one that fits goes on
  // before them, as it would have passed them in the queue. Past the limit, only when nobody
  // waits: as if it waited already, holding what it holds.
  if (!(held_ + more <= limit_ || (queue_.empty() && held_ == waiting_held_ + charged)))
    return false;
  held_ += more;
  return true;
}

void ConnectionBudget::wait(void *owner, std::coroutine_handle<> task, std::size_t charged,
                            std::size_t more, Granted granted) {
  queue_.push_back({owner, task, charged, more, granted});
  waiting_held_ += charged;
  // Now all that is charged may be the waiting connections': then the first goes on.
  grant_in_order();
}

void ConnectionBudget::forget(void *owner) {
  auto at = std::find_if(queue_.begin(), queue_.end(),
                         [&](const Waiting &w) { return w.owner == owner; });
  if (at == queue_.end())
    return;
  waiting_held_ -= at->charged;
  queue_.erase(at);
}

void ConnectionBudget::give_back(std::size_t bytes) {
  held_ -= bytes;
  grant_in_order();
}

// In the order they stopped, every connection whose grant fits goes on: one whose grant does
// not fit yet (a long request line's, or while a client leaves its reply unread and its bytes
// held) does not hold up smaller grants behind it, which would otherwise wait for as long as
// that client pleases.
void ConnectionBudget::grant_in_order() {
  for (auto at = queue_.begin(); at != queue_.end();) {
    if (!fits(at->more)) {
      ++at;
      continue;
    }
    auto w = *at;
    at = queue_.erase(at);
    waiting_held_ -= w.charged;
    held_ += w.more;
    w.granted(w.owner, w.task, w.more); // only schedules the task: the queue stays as it is
  }
}

} // namespace http
