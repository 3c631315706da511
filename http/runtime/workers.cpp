// Serving: one event loop and thread per usable CPU, and the one accept loop, a task on the first
// thread that accepts, hands each connection to the loops in turn and pauses on a shortage of
// descriptors or memory.
#include "http/runtime/workers.hpp"

#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "http/runtime/accept.hpp"
#include "http/runtime/connection.hpp"
#include "http/runtime/event_loop.hpp"
#include "http/runtime/loops.hpp"

namespace http {
namespace {

// What serving says when it ends: "accept tcp: <why>", "accept tcp: epoll_ctl: <why>",
// "thread: <why>".
std::string failure_text(std::string_view step, const std::error_code &ec,
                         std::string_view call = {}) {
  std::string text(step);
  if (!call.empty())
    text.append(": ").append(call);
  return text.append(": ").append(describe(ec));
}

// Starts a connection's task on the calling thread. Starting can fail for want of memory: that
// costs this connection only (its socket is closed on the way out).
bool start_connection(Accepted socket, const Router &router) noexcept {
  try {
    serve_connection(Stream(std::move(socket)), router);
    return true;
  } catch (...) {
    return false;
  }
}

// What the threads share: the loops (to hand connections to), and the failure that ends
// serving. Each loop starts what is handed over to it here.
struct Shared final : EventLoop::Starter {
  explicit Shared(const Router &router) : router(router) {}

  const Router &router;
  std::vector<EventLoop *> loops;
  std::mutex failed_mutex;
  std::error_code failure;
  std::string what;

  // Ends serving: every loop stops. Only the first failure is kept; `step` says what failed:
  // "accept tcp: <why>".
  void fail(const std::error_code &ec, std::string_view step) noexcept {
    std::string text;
    try {
      text = failure_text(step, ec);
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

  void start(Accepted socket) noexcept override {
    if (!start_connection(std::move(socket), router))
      log_start_failure();
  }
};

// The one accept loop, on the first thread. It accepts everything pending and hands each
// connection to the threads in turn (its own included), where the connection lives until it
// ends. Accepting on every thread (each watching the one listening socket) was measured to cost
// more: with two threads accepting, a connection per request cost about 1.7 times the server's
// CPU time, nearly all of it in the kernel, and fewer connections were served per second.
//
// A second accept loop (a larger machine, doc/architecture.md) is this task started on another
// loop with its own listener and its own share of the loops.
Task accept_loop(Listener &listener, Shared &shared) {
  auto &self = EventLoop::current();
  AcceptBackoff backoff;
  std::size_t next = 0;
  for (int accepted = 0;;) {
    // The socket comes with its thread; the turn passes on only when a connection arrives.
    auto &loop = *shared.loops[next % shared.loops.size()];
    std::error_code ec;
    Accepted socket = listener.accept(loop, ec);
    if (ec == asio::error::would_block) {
      accepted = 0;
      co_await Pending{listener, loop};
      continue;
    }
    if (!ec) {
      ++next;
      bool started = &loop == &self ? start_connection(std::move(socket), shared.router)
                                    : loop.hand_over(std::move(socket));
      if (started) {
        backoff.after_success();
        // Let this thread's connections run between long runs of accepts.
        if (++accepted % accept_batch == 0)
          co_await NextTurn{};
        continue;
      }
      ec = asio::error::no_memory; // and the connection has been closed
    }
    if (client_gone(ec))
      continue;
    if (temporary(ec)) {
      // The listener is not waited on meanwhile: accepting again is tried once the pause is over.
      co_await SleepUntil{backoff.failed(ec)};
      continue;
    }
    shared.fail(ec, accept_step);
    co_return;
  }
}

} // namespace

std::error_code serve(Acceptor &acceptor, const Router &router, std::string &what) {
  auto count = event_loops(); // one per usable CPU, fewer for a small descriptor limit
  Shared shared(router);
  // Everything serving needs is set up before the first connection is accepted: a loop that
  // the system cannot give its descriptors (or a thread it cannot start) ends serving, with the
  // reason, instead of the process. The loops outlive the threads, so a connection handed to a
  // loop that has stopped is closed with it.
  std::vector<std::unique_ptr<EventLoop>> loops;
  try {
    while (loops.size() < count) {
      loops.push_back(loops.empty() ? std::make_unique<EventLoop>(acceptor)
                                    : std::make_unique<EventLoop>());
      shared.loops.push_back(loops.back().get());
      loops.back()->start_handed_over_with(shared);
    }
  } catch (const std::system_error &e) {
    what = std::string("event loop: ") + e.what();
    return e.code();
  } catch (const std::bad_alloc &) {
    what = failure_text("event loop", asio::error::no_memory);
    return asio::error::no_memory;
  }
  Listener listener(acceptor);
  std::string_view call;
  if (auto ec = listener.watch(call)) {
    what = failure_text(accept_step, ec, call);
    return ec;
  }
  try {
    accept_loop(listener, shared);
  } catch (const std::bad_alloc &) {
    what = failure_text(accept_step, asio::error::no_memory);
    return asio::error::no_memory;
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
