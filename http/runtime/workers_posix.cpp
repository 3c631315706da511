#ifndef _WIN32

#include "http/runtime/workers.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <latch>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "http/process/cpus.hpp"
#include "http/runtime/accept.hpp"
#include "http/runtime/connection.hpp"
#include "http/runtime/event_loop.hpp"

namespace http {
namespace {

// How many connections are accepted in one go before the accepting thread's other work runs.
constexpr int accept_batch = 64;

// What the threads share: the listener, the loops (to hand connections to), and the failure
// that ends serving.
struct Shared {
  int listener;
  const Router &router;
  std::vector<EventLoop *> loops;
  std::mutex failed_mutex;
  std::error_code failure;
  std::string what;

  // Ends serving: every loop stops. Only the first failure is kept.
  void fail(const std::error_code &ec) noexcept {
    std::string text;
    try {
      text = "accept tcp: " + describe(ec);
    } catch (...) {
    }
    {
      std::lock_guard lock(failed_mutex);
      if (!failure) {
        failure = ec;
        what.swap(text);
      }
    }
    for (auto *loop : loops)
      loop->stop();
  }
};

// Starts a connection's task on the calling thread. Starting can fail for want of memory: that
// costs this connection only (its socket is closed on the way out).
bool start(int fd, const Router &router) noexcept {
  try {
    serve_connection(Stream(fd), router);
    return true;
  } catch (...) {
    return false;
  }
}

// The one accept loop, on the first thread. It accepts everything pending and hands each
// connection to the threads in turn (its own included), where the connection lives until it
// ends. Accepting on every thread (each watching the one listening socket) was measured to cost
// more: with two threads accepting, a connection per request cost about 1.7 times the server's
// CPU time, nearly all of it in the kernel, and fewer connections were served per second.
class Accepting {
public:
  Accepting(Shared &shared, EventLoop &loop) : shared_(shared), loop_(loop) {
    entry_.on_ready = [](void *self) { static_cast<Accepting *>(self)->accept(); };
    entry_.context = this;
  }

  bool watch() {
    entry_.wanted = readable;
    return loop_.add_listener(shared_.listener, entry_);
  }

private:
  void accept() {
    entry_.wanted = readable; // level-triggered: a connection left pending is signalled again
    for (int accepted = 0; accepted < accept_batch;) {
      // Non-blocking from the start, so no call per connection is needed to make it so.
      int fd = ::accept4(shared_.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      std::error_code ec;
      if (fd >= 0) {
        ++accepted;
        if (hand_over(fd)) {
          pause_.succeeded();
          continue;
        }
        ec = asio::error::no_memory; // and the connection has been closed
      } else {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
          return;
        ec.assign(errno, asio::error::get_system_category());
        if (client_gone(ec))
          continue;
      }
      if (temporary(ec)) {
        pause(pause_.failed(ec));
        return;
      }
      shared_.fail(ec);
      return;
    }
  }

  // The turn passes to the next thread with each accepted connection.
  bool hand_over(int fd) {
    auto *loop = shared_.loops[next_++ % shared_.loops.size()];
    if (loop == &loop_)
      return start(fd, shared_.router);
    try {
      loop->hand_over(fd);
      return true;
    } catch (const std::bad_alloc &) {
      ::close(fd);
      return false;
    }
  }

  // Out of descriptors or memory: the listener is not watched (it would be signalled at once,
  // again and again, for the same pending connection) until the pause is over.
  void pause(EventLoop::Clock::time_point until) {
    loop_.remove(shared_.listener);
    loop_.set_alarm(
        until, [](void *self) { static_cast<Accepting *>(self)->resume(); }, this);
  }

  void resume() {
    if (!watch()) // the set cannot take it back now: try again after a while
      loop_.set_alarm(
          EventLoop::Clock::now() + AcceptBackoff::max_delay,
          [](void *self) { static_cast<Accepting *>(self)->resume(); }, this);
  }

  Shared &shared_;
  EventLoop &loop_;
  EventLoop::Entry entry_;
  AcceptPause pause_;
  std::size_t next_ = 0;
};

void run_worker(Shared &shared, std::size_t index, std::latch &ready, std::latch &finished) {
  EventLoop loop;
  shared.loops[index] = &loop;
  loop.on_handed_over(
      [](void *shared, int fd) {
        if (!start(fd, static_cast<Shared *>(shared)->router))
          log_start_failure();
      },
      &shared);
  std::optional<Accepting> accepting;
  std::error_code watch_failure;
  if (index == 0 && !accepting.emplace(shared, loop).watch())
    watch_failure.assign(errno, asio::error::get_system_category());
  // Every thread has set up its loop before any connection is accepted: a thread that came
  // later could find the process out of descriptors, and its failure would end the process.
  ready.arrive_and_wait();
  if (watch_failure)
    shared.fail(watch_failure);
  for (;;) {
    try {
      loop.run();
      break;
    } catch (...) {
      // A failure inside one connection's work (out of memory) ends that work, not serving.
    }
  }
  // Another thread may still hand this loop a connection until it has stopped too.
  finished.arrive_and_wait();
}

} // namespace

std::error_code serve(Acceptor &acceptor, const Router &router, std::string &what) {
  auto count = usable_cpus();
  Shared shared{
      acceptor.native_handle(), router, std::vector<EventLoop *>(count, nullptr), {}, {}, {}};
  std::latch ready(static_cast<std::ptrdiff_t>(count)),
      finished(static_cast<std::ptrdiff_t>(count));
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < count; ++i)
    threads.emplace_back(
        [&shared, i, &ready, &finished] { run_worker(shared, i, ready, finished); });
  run_worker(shared, 0, ready, finished);
  for (auto &t : threads)
    t.join();
  what = shared.what;
  return shared.failure;
}

} // namespace http

#endif
