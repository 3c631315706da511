// Serving on Linux: one event loop and thread per usable CPU, the one accept loop on the first
// thread (accepting, handing each connection to the loops in turn, pausing on a shortage of
// descriptors or memory), and starting each connection's task on its loop.
#include "http/runtime/workers.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "http/process/cpus.hpp"
#include "http/runtime/accept.hpp"
#include "http/runtime/connection.hpp"
#include "http/runtime/event_loop.hpp"

namespace http {
namespace {

// Starts a connection's task on the calling thread. Starting can fail for want of memory: that
// costs this connection only (its socket is closed on the way out).
bool start_connection(int fd, const Router &router) noexcept {
  try {
    serve_connection(Stream(fd), router);
    return true;
  } catch (...) {
    return false;
  }
}

// What the threads share: the listener, the loops (to hand connections to), and the failure
// that ends serving. Each loop starts what is handed over to it here.
struct Shared final : EventLoop::Starter {
  Shared(int listener, const Router &router) : listener(listener), router(router) {}

  int listener;
  const Router &router;
  std::vector<EventLoop *> loops;
  std::mutex failed_mutex;
  std::error_code failure;
  std::string what;

  // Ends serving: every loop stops. Only the first failure is kept; `step` says what failed.
  void fail(const std::error_code &ec, std::string_view step = accept_step) noexcept {
    std::string text;
    try {
      text = std::string(step) + ": " + describe(ec);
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

  void start(int fd) noexcept override {
    if (!start_connection(fd, router))
      log_start_failure();
  }
};

// The one accept loop, on the first thread. It accepts everything pending and hands each
// connection to the threads in turn (its own included), where the connection lives until it
// ends. Accepting on every thread (each watching the one listening socket) was measured to cost
// more: with two threads accepting, a connection per request cost about 1.7 times the server's
// CPU time, nearly all of it in the kernel, and fewer connections were served per second.
class Accepting final : EventLoop::Watcher, EventLoop::Alarm {
public:
  Accepting(Shared &shared, EventLoop &loop) : shared_(shared), loop_(loop) {}

  bool watch() {
    wanted = readable;
    return loop_.add_listener(shared_.listener, *this);
  }

private:
  void on_ready() noexcept override { accept(); }

  void accept() noexcept {
    wanted = readable; // level-triggered: a connection left pending is signalled again
    for (int accepted = 0; accepted < accept_batch;) {
      // Non-blocking from the start, so no call per connection is needed to make it so.
      int fd = ::accept4(shared_.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      std::error_code ec;
      if (fd >= 0) {
        ++accepted;
        if (hand_over(fd)) {
          backoff_.after_success();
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
        pause(backoff_.failed(ec));
        return;
      }
      shared_.fail(ec);
      return;
    }
  }

  // The turn passes to the next thread with each accepted connection.
  bool hand_over(int fd) noexcept {
    auto *loop = shared_.loops[next_++ % shared_.loops.size()];
    if (loop == &loop_)
      return start_connection(fd, shared_.router);
    return loop->hand_over(fd);
  }

  // Out of descriptors or memory: the listener is not watched (it would be signalled at once,
  // again and again, for the same pending connection) until the pause is over.
  void pause(EventLoop::Clock::time_point until) noexcept {
    loop_.remove(shared_.listener);
    loop_.set_alarm(until, *this);
  }

  // The pause is over.
  void on_alarm() noexcept override {
    if (!watch()) // the set cannot take it back now: try again after a while
      loop_.set_alarm(EventLoop::Clock::now() + AcceptBackoff::max_delay, *this);
  }

  Shared &shared_;
  EventLoop &loop_;
  AcceptBackoff backoff_;
  std::size_t next_ = 0;
};

} // namespace

std::error_code serve(Acceptor &acceptor, const Router &router, std::string &what) {
  auto count = usable_cpus();
  Shared shared(acceptor.native_handle(), router);
  // Everything serving needs is set up before the first connection is accepted: a loop that
  // the system cannot give its descriptors (or a thread it cannot start) ends serving, with the
  // reason, instead of the process. The loops outlive the threads, so a connection handed to a
  // loop that has stopped is closed with it.
  std::vector<std::unique_ptr<EventLoop>> loops;
  try {
    while (loops.size() < count) {
      loops.push_back(std::make_unique<EventLoop>());
      shared.loops.push_back(loops.back().get());
      loops.back()->start_handed_over_with(shared);
    }
  } catch (const std::system_error &e) {
    what = std::string("event loop: ") + e.what();
    return e.code();
  } catch (const std::bad_alloc &) {
    what = "event loop: " + describe(asio::error::no_memory);
    return asio::error::no_memory;
  }
  Accepting accepting(shared, *loops[0]);
  if (!accepting.watch()) {
    std::error_code ec(errno, asio::error::get_system_category());
    what = std::string(accept_step) + ": epoll_ctl: " + describe(ec);
    return ec;
  }

  std::vector<std::thread> threads;
  try {
    for (std::size_t i = 1; i < count; ++i)
      threads.emplace_back([loop = loops[i].get()] { loop->run(); });
  } catch (const std::system_error &e) {
    shared.fail(e.code(), "thread");
  } catch (const std::bad_alloc &) {
    shared.fail(asio::error::no_memory, "thread");
  }
  loops[0]->run(); // returns at once when a thread could not be started
  for (auto &t : threads)
    t.join();
  what = shared.what;
  return shared.failure;
}

} // namespace http
