// A thread's loop on Linux: an edge-triggered epoll set of its own, waited on once per round,
// an eventfd that wakes it, and an inbox for the connections other threads hand over. What a
// round does besides waiting (turns, its longest wait, deadlines) is event_loop.cpp's.
#include "http/runtime/event_loop.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <system_error>
#include <utility>

namespace http {
namespace {

constexpr int max_events = 256;

[[noreturn]] void fail(const char *step) {
  throw std::system_error(errno, std::system_category(), step);
}

void wake(int wake_fd) noexcept {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
}

// The inbox was empty and has something now: the loop looks at it in its round, and is woken
// for it only if it waits in epoll_wait.
void mail_arrived(NativeLoop &n) noexcept {
  n.mail.store(true);
  if (n.waiting.load())
    wake(n.wake_fd);
}

} // namespace

bool NativeLoop::add(int fd, Watcher &watcher) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLPRI | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = &watcher;
  return ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool NativeLoop::add_exclusive(int fd, Watcher &watcher) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.ptr = &watcher;
  return ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool NativeLoop::move(int fd, Watcher &watcher) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLPRI | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = &watcher;
  if (::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &ev) == 0)
    return true;
  remove(fd); // it must not point at the old place
  return false;
}

void NativeLoop::remove(int fd) {
  ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
}

EventLoop::EventLoop(std::chrono::milliseconds linger_for) : lingering_(linger_for) {
  native_.epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (native_.epoll_fd < 0)
    fail("epoll_create1");
  try {
    native_.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (native_.wake_fd < 0)
      fail("eventfd");
    // Without it, stop() and hand_over() would never reach this loop. It is the one descriptor
    // of the set without a watcher.
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    if (::epoll_ctl(native_.epoll_fd, EPOLL_CTL_ADD, native_.wake_fd, &ev) != 0)
      fail("epoll_ctl");
  } catch (...) {
    if (native_.wake_fd >= 0)
      ::close(native_.wake_fd);
    ::close(native_.epoll_fd);
    throw;
  }
  claim_thread();
}

EventLoop::EventLoop(Listener &) : EventLoop() {}

EventLoop::~EventLoop() {
  become_current(); // the tasks' sockets leave this loop's set as they close
  tasks_.end_all();
  for (int fd : native_.inbox)
    ::close(fd);
  ::close(native_.wake_fd);
  ::close(native_.epoll_fd);
  release_thread();
}

void EventLoop::stop() noexcept {
  native_.stop_asked.store(true, std::memory_order_relaxed);
  wake(native_.wake_fd);
}

bool EventLoop::hand_over(Accepted socket) noexcept {
  bool was_empty = false;
  try {
    std::lock_guard lock(native_.inbox_mutex);
    was_empty = native_.inbox.empty() && native_.to_resume.empty();
    native_.inbox.push_back(socket);
  } catch (const std::bad_alloc &) {
    ::close(socket);
    return false;
  }
  // One wake-up for however many arrive before the loop takes them, and none for a loop that
  // is running: it looks at its inbox before it waits again.
  if (was_empty)
    mail_arrived(native_);
  return true;
}

void EventLoop::resume(std::coroutine_handle<> task) {
  bool was_empty = false;
  {
    std::lock_guard lock(native_.inbox_mutex);
    was_empty = native_.inbox.empty() && native_.to_resume.empty();
    native_.to_resume.push_back(task);
  }
  if (was_empty)
    mail_arrived(native_);
}

void EventLoop::defer(std::coroutine_handle<> h) {
  deferred_.push_back(h);
}

// The deadlines are looked at once per round.
void EventLoop::deadline_changed() noexcept {}

void EventLoop::run() noexcept {
  while (!native_.stopped)
    round(-1);
}

void EventLoop::round(int max_wait_ms) noexcept {
  auto &n = native_;
  become_current();
  int timeout = begin_round(max_wait_ms);
  if (timeout != 0) {
    n.waiting.store(true);
    if (n.mail.load()) // handed over while it was running: not woken for it
      timeout = 0;
  }
  epoll_event events[max_events];
  int count = ::epoll_wait(n.epoll_fd, events, max_events, timeout);
  n.waiting.store(false, std::memory_order_relaxed);
  if (count < 0)
    count = 0; // EINTR: a round with nothing new
  // From here on nothing can fail, so every event taken from the kernel reaches its owner: with
  // edge-triggered events, one that was dropped would never come again. Each descriptor appears
  // at most once in a batch, and a watcher is only ever freed by its own task, so every watcher
  // of the batch is alive when its turn comes.
  for (int i = 0; i < count; ++i) {
    auto *watcher = static_cast<Watcher *>(events[i].data.ptr);
    if (!watcher) { // woken: stop() or hand_over() was called
      std::uint64_t woken = 0;
      [[maybe_unused]] auto r = ::read(n.wake_fd, &woken, sizeof woken);
      if (n.stop_asked.load(std::memory_order_relaxed))
        n.stopped = true;
      n.mail.store(true, std::memory_order_relaxed);
      continue;
    }
    auto ev = events[i].events;
    if (ev & (EPOLLIN | EPOLLPRI | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
      watcher->ready |= readable;
    if (ev & (EPOLLPRI | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
      watcher->ready |= read_to_empty;
    if (ev & (EPOLLOUT | EPOLLHUP | EPOLLERR))
      watcher->ready |= writable;
    if (watcher->ready & watcher->wanted) {
      watcher->wanted = 0;
      watcher->task.resume();
    }
  }
  take_turns();
  if (n.mail.load(std::memory_order_relaxed)) {
    n.mail.store(false, std::memory_order_relaxed);
    {
      std::lock_guard lock(n.inbox_mutex);
      n.handed_over.swap(n.inbox);
      n.resuming.swap(n.to_resume);
    }
    for (auto h : n.resuming)
      h.resume();
    n.resuming.clear();
    for (int &fd : n.handed_over)
      starter_->start(std::exchange(fd, -1));
    n.handed_over.clear();
  }
  end_round();
}

} // namespace http
