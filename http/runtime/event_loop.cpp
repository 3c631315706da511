#include "http/runtime/event_loop.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <system_error>
#include <utility>

namespace http {
namespace {

thread_local EventLoop *current_loop = nullptr;

constexpr int max_events = 256;

} // namespace

namespace {

[[noreturn]] void fail(const char *step) {
  throw std::system_error(errno, std::system_category(), step);
}

} // namespace

EventLoop::EventLoop(std::chrono::milliseconds linger_for)
    : epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)), lingering_(linger_for) {
  if (epoll_fd_ < 0)
    fail("epoll_create1");
  try {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0)
      fail("eventfd");
    wake_.wanted = readable;
    // Without it, stop() and hand_over() would never reach this loop.
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = static_cast<Watcher *>(&wake_);
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0)
      fail("epoll_ctl");
  } catch (...) {
    if (wake_fd_ >= 0)
      ::close(wake_fd_);
    ::close(epoll_fd_);
    throw;
  }
  if (!current_loop)
    become_current();
}

EventLoop::~EventLoop() {
  become_current(); // the tasks' sockets leave this loop's lists as they close
  tasks_.end_all();
  deferred_.clear();
  turn_.clear();
  for (int fd : inbox_)
    ::close(fd);
  lingering_.for_each([](Lingering &l) {
    if (l.open())
      ::close(l.fd);
  });
  ::close(wake_fd_);
  ::close(epoll_fd_);
  current_loop = nullptr;
  Task::List::current() = nullptr;
}

EventLoop &EventLoop::current() {
  return *current_loop;
}

void EventLoop::become_current() noexcept {
  current_loop = this;
  Task::List::current() = &tasks_;
}

bool EventLoop::add(int fd, Watcher &watcher) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLPRI | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = &watcher;
  return ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool EventLoop::add_listener(int fd, Watcher &watcher) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &watcher;
  return ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void EventLoop::remove(int fd) {
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
}

void EventLoop::stop() noexcept {
  stop_asked_.store(true, std::memory_order_relaxed);
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

bool EventLoop::hand_over(int fd) noexcept {
  bool was_empty = false;
  try {
    std::lock_guard lock(inbox_mutex_);
    was_empty = inbox_.empty();
    inbox_.push_back(fd);
  } catch (const std::bad_alloc &) {
    ::close(fd);
    return false;
  }
  // One wake-up for however many arrive before the loop takes them, and none for a loop that
  // is running: it looks at its inbox before it waits again.
  if (was_empty) {
    mail_.store(true);
    if (waiting_.load()) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    }
  }
  return true;
}

void EventLoop::woken() noexcept {
  wake_.wanted = readable; // level-triggered: signalled again whenever written again
  std::uint64_t count = 0;
  [[maybe_unused]] auto n = ::read(wake_fd_, &count, sizeof count);
  if (stop_asked_.load(std::memory_order_relaxed))
    stopped_ = true;
  take_handed_over();
}

void EventLoop::take_handed_over() noexcept {
  mail_.store(false, std::memory_order_relaxed);
  {
    std::lock_guard lock(inbox_mutex_);
    handed_over_.swap(inbox_);
  }
  for (int &fd : handed_over_)
    starter_->start(std::exchange(fd, -1));
  handed_over_.clear();
}

void EventLoop::linger(int fd, bool watched, bool maybe_input) noexcept {
  Lingering *entry = nullptr;
  try {
    entry = &lingering_.push(fd);
  } catch (...) {
    ::close(fd); // no room to linger: the client may lose the end of its reply
    return;
  }
  auto &l = *entry;
  l.wanted = readable;
  if (maybe_input)
    drain(l); // the client may have closed already: then nothing needs watching
  if (l.fd < 0)
    return;
  // Signalled at once if input arrived since it was last found empty.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLPRI | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = static_cast<Watcher *>(&l);
  if (::epoll_ctl(epoll_fd_, watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0)
    close(l);
}

// Drops what has arrived, up to a turn's share; closes once the client has closed (or the
// connection failed).
void EventLoop::drain(Lingering &l) noexcept {
  l.wanted = 0;
  if (!l.open())
    return;
  auto dropped = drop_input([&](char *data, std::size_t size, std::error_code &ec) -> std::size_t {
    auto n = ::recv(l.fd, data, size, MSG_DONTWAIT);
    if (n > 0)
      return static_cast<std::size_t>(n);
    if (n == 0)
      ec = asio::error::eof;
    else
      ec = {errno, asio::error::get_system_category()};
    return 0;
  });
  switch (dropped) {
  case Dropped::all:
    l.wanted = readable; // the next bytes (or the end) signal it again
    return;
  case Dropped::end:
    close(l);
    return;
  case Dropped::share:
    try {
      drain_next_.push_back(&l);
      l.queued = true;
    } catch (...) {
      close(l);
    }
    return;
  }
}

void EventLoop::close(Lingering &l) noexcept {
  ::close(std::exchange(l.fd, -1)); // also takes it out of the set
  lingering_.closed();
}

void EventLoop::set_alarm(Clock::time_point at, Alarm &alarm) {
  alarm_at_ = at;
  alarm_ = &alarm;
}

int EventLoop::timeout_ms(Clock::time_point now) const {
  if (!turn_.empty() || !deferred_.empty() || !drain_now_.empty())
    return 0;
  auto next = std::min(alarm_at_, lingering_.next_deadline());
  if (next == Clock::time_point::max())
    return -1;
  if (next <= now)
    return 0;
  // Rounded up: waking a little late is harmless, waking early only costs another wait.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
  return static_cast<int>(std::min<long long>(ms, 60'000));
}

// The alarm, if its time has come; and the lingering connections whose time is up.
void EventLoop::expire(Clock::time_point now) noexcept {
  if (alarm_at_ <= now) {
    alarm_at_ = Clock::time_point::max();
    alarm_->on_alarm();
  }
  lingering_.expire(now, [this](Lingering &l) { close(l); });
}

void EventLoop::run() noexcept {
  while (!stopped_)
    round(-1);
}

// The tasks deferred in earlier rounds take their turn in this one; those deferred during it
// wait for the next. Normally the two lists just change places. When the lists must be joined
// and memory is short, the tasks already in turn_ go first and the rest wait a round.
void EventLoop::take_turns() noexcept {
  drain_now_.swap(drain_next_); // empty: it was gone through in the last round
  if (turn_.empty()) {
    turn_.swap(deferred_);
    return;
  }
  try {
    turn_.insert(turn_.end(), deferred_.begin(), deferred_.end());
    deferred_.clear();
  } catch (...) {
  }
}

void EventLoop::round(int max_wait_ms) noexcept {
  become_current();
  take_turns();
  epoll_event events[max_events];
  auto timeout = timeout_ms(Clock::now());
  if (max_wait_ms >= 0 && (timeout < 0 || timeout > max_wait_ms))
    timeout = max_wait_ms;
  if (timeout != 0) {
    waiting_.store(true);
    if (mail_.load()) // handed over while it was running: not woken for it
      timeout = 0;
  }
  int n = ::epoll_wait(epoll_fd_, events, max_events, timeout);
  waiting_.store(false, std::memory_order_relaxed);
  if (n < 0)
    n = 0; // EINTR: a round with nothing new
  // From here on nothing can fail, so every event taken from the kernel reaches its owner: with
  // edge-triggered events, one that was dropped would never come again. Each descriptor appears
  // at most once in a batch, and a watcher is only ever freed by its own owner, so every watcher of
  // the batch is alive when its turn comes.
  for (int i = 0; i < n; ++i) {
    auto *watcher = static_cast<Watcher *>(events[i].data.ptr);
    auto ev = events[i].events;
    if (ev & (EPOLLIN | EPOLLPRI | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
      watcher->ready |= readable;
    if (ev & (EPOLLPRI | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
      watcher->ready |= read_to_empty;
    if (ev & (EPOLLOUT | EPOLLHUP | EPOLLERR))
      watcher->ready |= writable;
    if (watcher->ready & watcher->wanted) {
      watcher->wanted = 0;
      watcher->on_ready();
    }
  }
  // A task's failures end in the task (Task::promise_type::unhandled_exception): resuming one
  // never throws.
  for (auto h : turn_)
    h.resume();
  turn_.clear();
  for (auto *l : drain_now_) {
    l->queued = false;
    drain(*l);
  }
  drain_now_.clear();
  if (mail_.load(std::memory_order_relaxed))
    take_handed_over();
  if (alarm_at_ != Clock::time_point::max() || !lingering_.empty())
    expire(Clock::now());
}

} // namespace http
