#include "http/runtime/budget.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "http/process/memory.hpp"
#include "http/runtime/event_loop.hpp"

namespace http {

std::size_t MemoryBudget::default_limit() {
  static const std::size_t limit = [] {
    std::uint64_t bytes = memory_limit();
    if (bytes == 0)
      bytes = std::uint64_t{1} << 30; // the machine's memory unknown: as if 1 GiB
    return static_cast<std::size_t>(std::min<std::uint64_t>(bytes / 4, SIZE_MAX));
  }();
  return limit;
}

MemoryBudget &MemoryBudget::process() {
  static MemoryBudget budget{default_limit()};
  return budget;
}

void MemoryBudget::note_peak(std::size_t held) {
  auto peak = peak_.load(std::memory_order_relaxed);
  while (held > peak && !peak_.compare_exchange_weak(peak, held, std::memory_order_relaxed)) {
  }
}

// Takes `more` when they fit under the limit. Threads that ask at once never pass it together.
bool MemoryBudget::take_if_fits(std::size_t more) {
  auto held = held_.load();
  auto limit = this->limit();
  while (held + more <= limit) {
    if (held_.compare_exchange_weak(held, held + more)) {
      note_peak(held + more);
      return true;
    }
  }
  return false;
}

MemoryBudget::Answer MemoryBudget::ask(BudgetAccount &account, std::size_t more, bool take) {
  // Those who wait do not fit (each is given what it asked for as soon as it does), so one that
  // fits goes on before them, as it would have passed them in the queue.
  if (take ? take_if_fits(more) : held_.load() + more <= limit())
    return Answer::yes;
  // Past the limit, only when nobody waits and all that is charged is this connection's: as if
  // it waited already, alone.
  std::lock_guard lock(mutex_);
  if (!queue_.empty() || held_.load() != account.charged_ || running_.load() != 0 ||
      resumed_.load() != 0)
    return Answer::no;
  if (take)
    note_peak(held_.fetch_add(more) + more);
  running_.fetch_add(1);
  return Answer::run;
}

void MemoryBudget::wait(BudgetAccount &account, std::coroutine_handle<> task, std::size_t more,
                        BudgetAccount::State was) {
  std::lock_guard lock(mutex_);
  Waiting w{&account, &EventLoop::current(), task, more, account.again_};
  if (w.again) {
    auto at = std::find_if(queue_.begin(), queue_.end(), [](const Waiting &q) { return !q.again; });
    queue_.insert(at, w);
  } else {
    queue_.push_back(w);
  }
  waiting_held_ += account.charged_;
  waiting_.fetch_add(1);
  // What it was given, or its running, ends only now that it is in the queue, where it is
  // looked at with the rest.
  if (was == BudgetAccount::State::runs)
    running_.fetch_sub(1);
  else if (was == BudgetAccount::State::resumed)
    resumed_.fetch_sub(1);
  // Now all that is charged may be the waiting connections': then the first goes on. And bytes
  // given back on another thread since this one asked are seen here (give_back looks at
  // waiting_ after its bytes have gone; this looks at held_ after waiting_ has grown).
  grant_in_order();
}

void MemoryBudget::forget(BudgetAccount &account) {
  std::lock_guard lock(mutex_);
  auto at = std::find_if(queue_.begin(), queue_.end(),
                         [&](const Waiting &w) { return w.account == &account; });
  if (at == queue_.end())
    return; // given what it asked for meanwhile: that is in what it is charged
  waiting_held_ -= account.charged_;
  waiting_.fetch_sub(1);
  queue_.erase(at);
}

void MemoryBudget::charge(std::size_t bytes) {
  note_peak(held_.fetch_add(bytes) + bytes);
}

void MemoryBudget::give_back(std::size_t bytes) {
  held_.fetch_sub(bytes);
  if (waiting_.load() == 0)
    return;
  std::lock_guard lock(mutex_);
  grant_in_order();
}

// In the order they stopped, every waiting connection whose ask fits goes on: one that does not
// fit yet (a long request line's reply, while another client leaves its reply unread and its
// bytes held) does not hold up smaller ones behind it, which would otherwise wait for as long as
// that client pleases. When none fits and nobody runs, the first that would fit but for what the
// waiting connections hold goes on anyway and runs (when all that is charged is theirs, whatever
// it asked for): they give nothing back until one of them goes on.
void MemoryBudget::grant_in_order() {
  bool any = false;
  for (std::size_t i = 0; i < queue_.size();) {
    if (take_if_fits(queue_[i].more) && go_on(i, BudgetAccount::State::resumed))
      any = true;
    else
      ++i;
  }
  // Those resumed, or the one that runs, may wait again soon: then it is looked at again.
  if (any || running_.load() != 0 || resumed_.load() != 0)
    return;
  auto held = held_.load();
  for (std::size_t i = 0; i < queue_.size(); ++i) {
    if (held == waiting_held_ || held - waiting_held_ + queue_[i].more <= limit()) {
      note_peak(held_.fetch_add(queue_[i].more) + queue_[i].more);
      running_.fetch_add(1);
      go_on(i, BudgetAccount::State::runs);
      return;
    }
  }
}

// The waiting connection at `i` has been given what it asked for (already in held_): it leaves
// the queue and is resumed on its own loop. False when it cannot be passed on (out of memory):
// it waits on, first again, for the next bytes given back, and has been given nothing.
bool MemoryBudget::go_on(std::size_t i, BudgetAccount::State state) {
  auto w = queue_[i];
  auto &a = *w.account;
  auto charged = a.charged_;
  waiting_held_ -= charged;
  a.charged_ += static_cast<std::uint32_t>(w.more);
  a.state_ = state;
  if (state == BudgetAccount::State::resumed)
    resumed_.fetch_add(1);
  queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(i));
  waiting_.fetch_sub(1);
  try {
    w.loop->resume(w.task); // on its own thread, which takes it after this lock is let go
    return true;
  } catch (...) {
    a.charged_ = charged;
    (state == BudgetAccount::State::runs ? running_ : resumed_).fetch_sub(1);
    a.state_ = BudgetAccount::State::none;
    waiting_.fetch_add(1);
    waiting_held_ += charged;
    held_.fetch_sub(w.more);
    queue_.insert(queue_.begin() + static_cast<std::ptrdiff_t>(i), w);
    return false;
  }
}

void MemoryBudget::ended(std::atomic<int> &count) {
  if (count.fetch_sub(1) != 1 || waiting_.load() == 0)
    return;
  std::lock_guard lock(mutex_);
  grant_in_order();
}

BudgetAccount::BudgetAccount(BudgetAccount &&other) noexcept
    : charged_(std::exchange(other.charged_, 0)), state_(std::exchange(other.state_, State::none)),
      queued_(other.queued_), again_(other.again_) {}

void BudgetAccount::leave_state(State next) {
  auto was = std::exchange(state_, next);
  if (was == State::runs && next != State::runs)
    MemoryBudget::process().ended(MemoryBudget::process().running_);
  else if (was == State::resumed && next != State::resumed)
    MemoryBudget::process().ended(MemoryBudget::process().resumed_);
}

bool BudgetAccount::ask(std::size_t more) {
  leave_state(State::none); // a connection that runs: its head has ended, its reply asks
  auto answer = MemoryBudget::process().ask(*this, more, true);
  if (answer == MemoryBudget::Answer::no)
    return false;
  charged_ += static_cast<std::uint32_t>(more);
  state_ = answer == MemoryBudget::Answer::run ? State::runs : State::granted;
  return true;
}

bool BudgetAccount::has_room(std::size_t more) {
  auto answer = MemoryBudget::process().ask(*this, more, false);
  if (answer == MemoryBudget::Answer::run)
    leave_state(State::runs);
  return answer != MemoryBudget::Answer::no;
}

void BudgetAccount::end_grant() {
  if (state_ == State::granted || state_ == State::resumed)
    leave_state(State::none);
}

void BudgetAccount::wait(std::coroutine_handle<> task, std::size_t more) {
  auto was = std::exchange(state_, State::none);
  queued_ = true;
  MemoryBudget::process().wait(*this, task, more, was);
}

void BudgetAccount::settle(std::size_t held, bool head_done) {
  if (head_done)
    again_ = false;
  if (held != charged_) {
    auto &budget = MemoryBudget::process();
    if (held > charged_)
      budget.charge(held - charged_);
    else
      budget.give_back(charged_ - held);
    charged_ = static_cast<std::uint32_t>(held);
  }
  if (head_done && state_ != State::none)
    leave_state(State::none);
}

void BudgetAccount::close() noexcept {
  if (state_ != State::none)
    leave_state(State::none);
  if (!queued_ && charged_ == 0) {
    again_ = false;
    return;
  }
  auto &budget = MemoryBudget::process();
  if (queued_)
    budget.forget(*this); // may have been given what it asked for meanwhile: charged_ says
  queued_ = false;
  again_ = false;
  if (auto charged = std::exchange(charged_, 0))
    budget.give_back(charged);
}

} // namespace http
