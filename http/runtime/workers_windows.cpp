// Serving on Windows: one Asio io_context and thread per usable CPU, the one accept loop (a
// coroutine handing each connection to the threads in turn, pausing on a shortage of descriptors
// or memory), and that loop's own coroutine type, resumed by Asio's completions.
#include "http/runtime/workers.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "http/process/cpus.hpp"
#include "http/runtime/accept.hpp"
#include "http/runtime/connection.hpp"

namespace http {
namespace {

// A task that waits on Asio's operations and timers: each completes with an error code.
class AsioTask {
public:
  struct promise_type {
    std::error_code result; // what the last awaited operation completed with

    AsioTask get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept {}
  };
};

// The completion handler given to Asio: just the coroutine handle.
class Resume {
public:
  explicit Resume(std::coroutine_handle<AsioTask::promise_type> h) noexcept : h_(h) {}
  void operator()(const std::error_code &ec) const {
    h_.promise().result = ec;
    h_.resume();
  }
  void operator()() const { (*this)(std::error_code{}); }

private:
  std::coroutine_handle<AsioTask::promise_type> h_;
};

// co_await wait_until(obj, args...) suspends until obj.async_wait(args..., handler) completes
// and yields its error code.
template <class Waitable, class... Args> class WaitUntil {
public:
  explicit WaitUntil(Waitable &w, Args... args) : w_(w), args_(args...) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<AsioTask::promise_type> h) {
    h_ = h;
    std::apply([&](auto... a) { w_.async_wait(a..., Resume(h)); }, args_);
  }
  std::error_code await_resume() const noexcept { return h_.promise().result; }

private:
  Waitable &w_;
  std::tuple<Args...> args_;
  std::coroutine_handle<AsioTask::promise_type> h_;
};

template <class Waitable, class... Args>
WaitUntil<Waitable, Args...> wait_until(Waitable &w, Args... args) {
  return WaitUntil<Waitable, Args...>(w, args...);
}

// co_await yield_to(executor) lets the other ready tasks of that executor run first.
template <class Executor> class YieldTo {
public:
  explicit YieldTo(const Executor &ex) : ex_(ex) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<AsioTask::promise_type> h) {
    asio::post(ex_, Resume(h));
  }
  void await_resume() const noexcept {}

private:
  Executor ex_;
};

template <class Executor> YieldTo<Executor> yield_to(const Executor &ex) {
  return YieldTo<Executor>(ex);
}

// One io_context per thread; the first is the listener's, run on the calling thread.
class Workers {
public:
  Workers(asio::io_context &main, unsigned count) : contexts_{&main} {
    for (unsigned i = 1; i < count; ++i) {
      owned_.push_back(std::make_unique<asio::io_context>(1));
      contexts_.push_back(owned_.back().get());
    }
  }

  asio::io_context &main() { return *contexts_[0]; }
  // The contexts in turn, for new connections: the turn passes on once per accepted connection.
  asio::io_context &peek() { return *contexts_[next_ % contexts_.size()]; }
  void pass_turn() { ++next_; }

  // Runs every context, the first on the calling thread, until stop().
  void run() {
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < contexts_.size(); ++i)
      threads.emplace_back([ctx = contexts_[i]] { run_one(*ctx); });
    run_one(main());
    stop();
    for (auto &t : threads)
      t.join();
  }

  void stop() {
    for (auto *ctx : contexts_)
      ctx->stop();
  }

private:
  static void run_one(asio::io_context &ctx) {
    auto guard = asio::make_work_guard(ctx);
    LingeringSockets lingering(ctx); // this thread's; what still lingers is closed at the end
    for (;;) {
      try {
        ctx.run();
        return;
      } catch (...) {
        // A failure inside one connection's work (out of memory) ends that work, not serving.
      }
    }
  }

  std::vector<asio::io_context *> contexts_;
  std::vector<std::unique_ptr<asio::io_context>> owned_;
  std::size_t next_ = 0;
};

// co_await accept_into(acceptor, socket) accepts the next connection into `socket` with an
// overlapped accept (AcceptEx) and yields its error code.
class AcceptInto {
public:
  AcceptInto(Acceptor &acceptor, Socket &socket) : acceptor_(acceptor), socket_(socket) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<AsioTask::promise_type> h) {
    h_ = h;
    acceptor_.async_accept(socket_, Resume(h));
  }
  std::error_code await_resume() const noexcept { return h_.promise().result; }

private:
  Acceptor &acceptor_;
  Socket &socket_;
  std::coroutine_handle<AsioTask::promise_type> h_;
};

AcceptInto accept_into(Acceptor &acceptor, Socket &socket) {
  return AcceptInto(acceptor, socket);
}

// The one accept loop. Accepts everything pending, hands each connection to the next worker
// thread and returns to accepting at once.
AsioTask accept_loop(Acceptor &acceptor, Workers &workers, const Router &router,
                     std::error_code &result, std::string &what) {
  Timer timer(acceptor.get_executor());
  AcceptBackoff backoff;
  unsigned batch = 0;
  for (;;) {
    std::error_code ec;
    // The socket comes with its thread; the turn passes on only when a connection arrives.
    auto *ctx = &workers.peek();
    Accepted socket = acceptor.accept(*ctx, ec);
    if (ec == asio::error::would_block) {
      batch = 0;
      // Under I/O completion ports a listener cannot be waited on for readiness (Asio waits to
      // read with a zero-byte receive, which a listening socket refuses): the wait is an
      // overlapped accept, which hands over the connection itself.
      ec = co_await accept_into(acceptor, socket);
    }
    if (!ec) {
      workers.pass_turn();
      // Starting a connection can fail for want of memory: that costs this connection only (its
      // socket is closed on the way out), and is paused on like an accept that failed for the
      // same reason.
      try {
        if (ctx == &workers.main())
          serve_connection(Stream(std::move(socket)), router);
        else
          asio::post(*ctx, [stream = Stream(std::move(socket)), &router]() mutable {
            try {
              serve_connection(std::move(stream), router);
            } catch (const std::bad_alloc &) {
              log_start_failure();
            }
          });
        backoff.after_success();
      } catch (const std::bad_alloc &) {
        ec = asio::error::no_memory;
      }
      if (!ec) {
        // Let this thread's connections run between long runs of accepts.
        if (++batch % accept_batch == 0)
          co_await yield_to(acceptor.get_executor());
        continue;
      }
    }
    if (client_gone(ec))
      continue;
    if (temporary(ec)) {
      timer.expires_at(backoff.failed(ec));
      co_await wait_until(timer);
      continue;
    }
    result = ec;
    what = std::string(accept_step) + ": " + describe(ec);
    workers.stop();
    co_return;
  }
}

} // namespace

std::error_code serve(Acceptor &acceptor, const Router &router, std::string &what) {
  auto &main = static_cast<asio::io_context &>(acceptor.get_executor().context());
  Workers workers(main, usable_cpus());
  std::error_code result;
  asio::post(main, [&] { accept_loop(acceptor, workers, router, result, what); });
  workers.run();
  return result;
}

} // namespace http
