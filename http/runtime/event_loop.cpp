#ifndef _WIN32

#include "http/runtime/event_loop.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

namespace http {
namespace {

thread_local EventLoop *current_loop = nullptr;

constexpr int max_events = 256;

} // namespace

EventLoop::EventLoop()
    : epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      previous_(current_loop) {
  if (epoll_fd_ < 0 || wake_fd_ < 0) {
    if (epoll_fd_ >= 0)
      ::close(epoll_fd_);
    if (wake_fd_ >= 0)
      ::close(wake_fd_);
    throw std::runtime_error("cannot set up an event loop");
  }
  wake_entry_.on_ready = [](void *self) { static_cast<EventLoop *>(self)->woken(); };
  wake_entry_.context = this;
  wake_entry_.wanted = readable;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &wake_entry_;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
  current_loop = this;
}

EventLoop::~EventLoop() {
  ::close(wake_fd_);
  ::close(epoll_fd_);
  current_loop = previous_;
}

EventLoop &EventLoop::current() {
  return *current_loop;
}

bool EventLoop::add(int fd, Entry &entry) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLPRI | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = &entry;
  return ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool EventLoop::add_listener(int fd, Entry &entry) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &entry;
  return ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void EventLoop::remove(int fd) {
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
}

void EventLoop::stop() {
  stop_asked_.store(true, std::memory_order_relaxed);
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

void EventLoop::hand_over(int fd) {
  bool was_empty;
  {
    std::lock_guard lock(inbox_mutex_);
    was_empty = inbox_.empty();
    inbox_.push_back(fd);
  }
  // One wake-up for however many arrive before the loop takes them.
  if (was_empty) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }
}

void EventLoop::woken() {
  wake_entry_.wanted = readable; // level-triggered: signalled again whenever written again
  std::uint64_t count;
  [[maybe_unused]] auto n = ::read(wake_fd_, &count, sizeof count);
  if (stop_asked_.load(std::memory_order_relaxed))
    stopped_ = true;
  {
    std::lock_guard lock(inbox_mutex_);
    handed_over_.swap(inbox_);
  }
  for (std::size_t i = 0; i < handed_over_.size(); ++i)
    handed_over_fn_(handed_over_context_, std::exchange(handed_over_[i], -1));
  handed_over_.clear();
}

std::uint32_t EventLoop::linger_start(std::coroutine_handle<> h) {
  std::uint32_t slot;
  if (free_slots_.empty()) {
    slot = static_cast<std::uint32_t>(lingering_.size());
    lingering_.push_back(h);
    free_slots_.reserve(lingering_.size()); // so that giving a slot back never allocates
  } else {
    slot = free_slots_.back();
    free_slots_.pop_back();
    lingering_[slot] = h;
  }
  linger_deadlines_.push_back({Clock::now() + linger_time, slot});
  return slot;
}

void EventLoop::set_alarm(Clock::time_point at, void (*fn)(void *), void *context) {
  alarm_at_ = at;
  alarm_fn_ = fn;
  alarm_context_ = context;
}

int EventLoop::timeout_ms(Clock::time_point now) const {
  if (!deferred_.empty())
    return 0;
  auto next = alarm_at_;
  if (!linger_deadlines_.empty())
    next = std::min(next, linger_deadlines_.front().at);
  if (next == Clock::time_point::max())
    return -1;
  if (next <= now)
    return 0;
  // Rounded up: waking a little late is harmless, waking early only costs another wait.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
  return static_cast<int>(std::min<long long>(ms, 60'000));
}

// A slot is only reused once its deadline has passed, so a deadline never finds another task's
// slot.
void EventLoop::expire(Clock::time_point now) {
  if (alarm_at_ <= now) {
    alarm_at_ = Clock::time_point::max();
    alarm_fn_(alarm_context_);
  }
  while (!linger_deadlines_.empty() && linger_deadlines_.front().at <= now) {
    auto slot = linger_deadlines_.front().slot;
    linger_deadlines_.pop_front();
    auto h = lingering_[slot];
    lingering_[slot] = {};
    free_slots_.push_back(slot);
    if (h)
      h.resume();
  }
}

void EventLoop::run() {
  while (!stopped_)
    round(-1);
}

void EventLoop::round(int max_wait_ms) {
  epoll_event events[max_events];
  auto timeout = timeout_ms(Clock::now());
  if (max_wait_ms >= 0 && (timeout < 0 || timeout > max_wait_ms))
    timeout = max_wait_ms;
  int n = ::epoll_wait(epoll_fd_, events, max_events, timeout);
  if (n < 0)
    n = 0; // EINTR: a round with nothing new
  // Tasks deferred during this round wait for the next one.
  // (turn_ is only ever left full by a round that a failure cut short: its tasks go first.)
  turn_.insert(turn_.end(), deferred_.begin(), deferred_.end());
  deferred_.clear();
  // Each descriptor appears at most once in a batch, and an entry is only ever freed by its own
  // task, so every entry of the batch is alive when its turn comes.
  for (int i = 0; i < n; ++i) {
    auto *entry = static_cast<Entry *>(events[i].data.ptr);
    auto ev = events[i].events;
    if (ev & (EPOLLIN | EPOLLPRI | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
      entry->ready |= readable;
    if (ev & (EPOLLPRI | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
      entry->ready |= read_on;
    if (ev & (EPOLLOUT | EPOLLHUP | EPOLLERR))
      entry->ready |= writable;
    if (entry->ready & entry->wanted) {
      entry->wanted = 0;
      entry->on_ready(entry->context);
    }
  }
  for (auto h : turn_)
    h.resume();
  turn_.clear();
  if (alarm_at_ != Clock::time_point::max() || !linger_deadlines_.empty())
    expire(Clock::now());
}

} // namespace http

#endif
