#ifndef _WIN32

#include "http/runtime/workers.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <latch>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "http/runtime/accept.hpp"
#include "http/runtime/connection.hpp"
#include "http/runtime/event_loop.hpp"

namespace http {
namespace {

// How many connections a thread accepts in one go before its other work runs again.
constexpr int accept_batch = 64;

// What the threads share: the listener, the loops (to see how busy each is), the accept pause,
// and the failure that ends serving.
struct Shared {
  int listener;
  const Router &router;
  std::vector<EventLoop *> loops;
  AcceptPause pause;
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

// One thread's side of accepting. Every thread watches the one listening socket, so a connection
// starts on the thread that accepted it, with no hand-off between threads. EPOLLEXCLUSIVE wakes
// one idle thread per new connection rather than all of them.
class Accepting {
public:
  Accepting(Shared &shared, EventLoop &loop) : shared_(shared), loop_(loop) {
    entry_.on_ready = [](void *self) { static_cast<Accepting *>(self)->accept(); };
    entry_.context = this;
  }

  bool watch() {
    entry_.wanted = readable;
    return loop_.add_listener(shared_.listener, entry_, true);
  }

private:
  void accept() {
    entry_.wanted = readable; // level-triggered: a connection left pending is signalled again
    int accepted = 0;
    while (accepted < accept_batch) {
      // Non-blocking from the start, so no call per connection is needed to make it so.
      int fd = ::accept4(shared_.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      std::error_code ec;
      if (fd >= 0) {
        ++accepted;
        // Starting a connection can fail for want of memory: that costs this connection only
        // (its socket is closed on the way out), and is paused on like an accept that failed
        // for the same reason.
        try {
          serve_connection(Stream(fd), shared_.router);
          shared_.pause.succeeded();
          continue;
        } catch (const std::bad_alloc &) {
          ec = asio::error::no_memory;
        }
      } else {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
          break;
        ec.assign(errno, asio::error::get_system_category());
        if (client_gone(ec))
          continue;
      }
      if (temporary(ec)) {
        pause(shared_.pause.failed(ec));
        return;
      }
      shared_.fail(ec);
      return;
    }
    if (accepted)
      balance();
  }

  // Out of descriptors or memory: this thread stops watching the listener (it would be told of
  // the same pending connection at once, again and again) until the pause is over.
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

  // EPOLLEXCLUSIVE wakes the first idle thread in the listener's queue, every time: connections
  // that come one at a time would all land on the same thread. A thread that has clearly more
  // connections than another goes to the back of the queue.
  void balance() {
    int mine = loop_.connections();
    int least = mine;
    for (auto *loop : shared_.loops)
      least = std::min(least, loop->connections());
    if (mine > least + 1 + least / 8) {
      loop_.remove(shared_.listener);
      if (!watch())
        resume();
    }
  }

  Shared &shared_;
  EventLoop &loop_;
  EventLoop::Entry entry_;
};

void run_worker(Shared &shared, std::size_t index, std::latch &ready, std::latch &finished) {
  EventLoop loop;
  shared.loops[index] = &loop;
  Accepting accepting(shared, loop);
  std::error_code watch_failure;
  if (!accepting.watch())
    watch_failure.assign(errno, asio::error::get_system_category());
  // Every thread has set up its loop before any accepts: a thread that came later could find
  // the process out of descriptors, and its failure would end the process.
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
  // The other threads may still look at this loop (how busy it is) until they have stopped too.
  finished.arrive_and_wait();
}

} // namespace

std::error_code serve(Acceptor &acceptor, const Router &router, std::string &what) {
  auto count = std::max(1u, std::thread::hardware_concurrency());
  Shared shared{
      acceptor.native_handle(), router, std::vector<EventLoop *>(count, nullptr), {}, {}, {}, {}};
  std::latch ready(static_cast<std::ptrdiff_t>(count)), finished(static_cast<std::ptrdiff_t>(count));
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < count; ++i)
    threads.emplace_back([&shared, i, &ready, &finished] { run_worker(shared, i, ready, finished); });
  run_worker(shared, 0, ready, finished);
  for (auto &t : threads)
    t.join();
  what = shared.what;
  return shared.failure;
}

} // namespace http

#endif
