// Serving: one event loop and thread per usable CPU, and the accept loops: tasks that accept, start
// or hand over each connection and pause on a shortage of descriptors or memory (one on every
// loop on Linux, one on the first on Windows).
#include "http/runtime/workers.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <span>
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

// The pause after a temporary accept failure (out of descriptors or memory), one for the process
// however many loops accept: a shortage is the process's or the system's, so it is reported once
// per failure, with the delays of one back-off, and every loop that meets it during the pause
// waits out the same pause without a line of its own. A connection accepted by any loop ends the
// series.
class SharedBackoff {
public:
  using Clock = AcceptBackoff::Clock;

  // When to try again.
  Clock::time_point failed(const std::error_code &ec) {
    std::lock_guard lock(mutex_);
    if (Clock::now() < until_)
      return until_;
    until_ = backoff_.failed(ec);
    failing_.store(true, std::memory_order_relaxed);
    return until_;
  }
  // Costs nothing outside a series of failures.
  void after_success() {
    if (!failing_.load(std::memory_order_relaxed))
      return;
    std::lock_guard lock(mutex_);
    failing_.store(false, std::memory_order_relaxed);
    backoff_.after_success();
    until_ = {};
  }

private:
  std::mutex mutex_;
  AcceptBackoff backoff_;
  Clock::time_point until_{};
  std::atomic<bool> failing_{false};
};

// What the threads share: the loops (to hand connections to), the back-off, and the failure that
// ends serving. Each loop starts what is handed over to it here.
struct Shared final : EventLoop::Starter {
  explicit Shared(const Router &router) : router(router) {}

  const Router &router;
  std::vector<EventLoop *> loops;
  bool each_accepts = false; // every loop runs an accept loop of its own
  SharedBackoff backoff;
  std::mutex failed_mutex;
  std::error_code failure;
  std::string what;

  // Ends serving: every loop stops. Only the first failure is kept; `step` (and `call`) say
  // what failed: "accept tcp: <why>".
  void fail(const std::error_code &ec, std::string_view step, std::string_view call = {}) noexcept {
    std::string text;
    try {
      text = failure_text(step, ec, call);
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

// An accept loop: at each look at the listener it accepts what is pending, up to its batch, and
// hands each connection to the loops of its group in turn, where the connection lives until it
// ends; a loop that is its own group serves what it accepts. Where every loop runs one for
// itself, each watching the one listening socket, a look takes a few (accept_share) and does
// not try until the listener is empty: every try takes the listener's lock in the kernel, which
// at 8 CPUs was the server's main cost when each look emptied the listener. A loop that has
// accepted then puts itself behind the other loops waiting on the listener
// (ListenerWatch::rejoin): otherwise the kernel wakes the same loop for each new connection while
// the others are idle, and connections that arrive one at a time pile onto it. During a pause
// after a temporary failure the listener is out of the loop's set, which would otherwise tell of
// the waiting connections in every round. On Windows one accept loop, on the first thread, hands
// to every loop, its own included.
Task accept_loop(Listener &listener, Shared &shared, std::span<EventLoop *const> group) {
  auto &self = EventLoop::current();
  ListenerWatch watch(listener);
  std::string_view call;
  if (auto ec = watch.watch(call)) {
    shared.fail(ec, accept_step, call);
    co_return;
  }
  const int batch = shared.each_accepts ? accept_share : accept_batch;
  std::size_t next = 0;
  for (;;) {
    // The socket comes with its thread; the turn passes on only when a connection arrives.
    co_await Pending{watch, *group[next % group.size()]};
    int accepted = 0;
    while (accepted < batch) {
      auto &loop = *group[next % group.size()];
      std::error_code ec;
      Accepted socket = watch.accept(loop, ec);
      if (would_block(ec))
        break;
      if (!ec) {
        ++next;
        bool started = &loop == &self ? start_connection(std::move(socket), shared.router)
                                      : loop.hand_over(std::move(socket));
        if (started) {
          shared.backoff.after_success();
          ++accepted;
          continue;
        }
        ec = out_of_memory(); // and the connection has been closed
      }
      if (client_gone(ec))
        continue;
      if (temporary(ec)) {
        // Accepting again is tried once the pause is over.
        watch.leave();
        co_await SleepUntil{shared.backoff.failed(ec)};
        if (auto failed = watch.watch(call)) {
          shared.fail(failed, accept_step, call);
          co_return;
        }
        continue;
      }
      shared.fail(ec, accept_step);
      co_return;
    }
    if (accepted > 0 && shared.each_accepts) {
      if (auto failed = watch.rejoin(call)) {
        shared.fail(failed, accept_step, call);
        co_return;
      }
    }
  }
}

// Starts the accept loop of the calling thread's loop, if it has one (every loop, or the first).
void start_accepting(Listener &listener, Shared &shared, std::size_t index) noexcept {
  std::span<EventLoop *const> group(shared.loops);
  if (shared.each_accepts)
    group = group.subspan(index, 1);
  else if (index != 0)
    return;
  try {
    accept_loop(listener, shared, group);
  } catch (const std::bad_alloc &) {
    shared.fail(out_of_memory(), accept_step);
  }
}

} // namespace

std::error_code serve(Listener &listener, const Router &router, std::string &what) {
  auto count = event_loops(); // one per usable CPU, fewer for a small descriptor limit
  Shared shared(router);
  // Everything serving needs is set up before the first connection is accepted: a loop that
  // the system cannot give its descriptors (or a thread it cannot start) ends serving, with the
  // reason, instead of the process. The loops outlive the threads, so a connection handed to a
  // loop that has stopped is closed with it.
  std::vector<std::unique_ptr<EventLoop>> loops;
  try {
    while (loops.size() < count) {
      loops.push_back(loops.empty() ? std::make_unique<EventLoop>(listener)
                                    : std::make_unique<EventLoop>());
      shared.loops.push_back(loops.back().get());
      loops.back()->start_handed_over_with(shared);
    }
  } catch (const std::system_error &e) {
    what = std::string("event loop: ") + e.what();
    return e.code();
  } catch (const std::bad_alloc &) {
    what = failure_text("event loop", out_of_memory());
    return out_of_memory();
  }
  // Every loop accepts what it serves where the platform allows it (every_loop_accepts,
  // native.hpp) and there is more than one; one accept loop handing every connection over
  // stopped growing at four CPUs, with a new connection per request.
  shared.each_accepts = every_loop_accepts && shared.loops.size() > 1;
  start_accepting(listener, shared, 0);
  if (shared.failure) { // no other thread runs yet
    what = shared.what;
    return shared.failure;
  }

  std::vector<std::thread> threads;
  try {
    for (std::size_t i = 1; i < count; ++i)
      threads.emplace_back([&listener, &shared, i, loop = loops[i].get()] {
        if (shared.each_accepts) {
          // A round without waiting makes the loop the thread's, which its accept loop joins.
          // (On Windows a round that finds no work would leave the io_context stopped.)
          loop->round(0);
          start_accepting(listener, shared, i);
        }
        loop->run();
      });
  } catch (const std::system_error &e) {
    shared.fail(e.code(), "thread");
  } catch (const std::bad_alloc &) {
    shared.fail(out_of_memory(), "thread");
  }
  loops[0]->run(); // returns at once when a thread could not be started
  for (auto &t : threads)
    t.join();
  what = shared.what;
  return shared.failure;
}

} // namespace http
