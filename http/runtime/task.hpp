// The connection task: a fire-and-forget coroutine whose only suspension points are
// "wait until this socket (or timer) is ready". It holds no buffers while it waits; all reads
// and writes are done by the coroutine itself with non-blocking calls once it is resumed.
//
// Why not asio::awaitable: it costs a spawn frame, an extra frame per pending operation and an
// allocation per read and write. Here an idle connection is the coroutine frame and its socket.
#pragma once

#include <coroutine>

#include <asio/post.hpp>
#include <exception>
#include <memory>
#include <system_error>
#include <tuple>

namespace http {

class Task {
public:
  struct promise_type {
    std::error_code result; // what the last awaited operation completed with

    Task get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    // An exception (only std::bad_alloc can get here) ends this connection and nothing else:
    // the frame is destroyed and its socket closed.
    void unhandled_exception() noexcept {}
  };
};

// The completion handler given to Asio: just the coroutine handle.
class Resume {
public:
  explicit Resume(std::coroutine_handle<Task::promise_type> h) noexcept : h_(h) {}
  void operator()(const std::error_code &ec) const {
    h_.promise().result = ec;
    h_.resume();
  }
  void operator()() const { (*this)(std::error_code{}); }

private:
  std::coroutine_handle<Task::promise_type> h_;
};

// co_await wait_until(obj, args...) suspends until obj.async_wait(args..., handler) completes
// and yields its error code.
template <class Waitable, class... Args> class WaitUntil {
public:
  explicit WaitUntil(Waitable &w, Args... args) : w_(w), args_(args...) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<Task::promise_type> h) {
    h_ = h;
    std::apply([&](auto... a) { w_.async_wait(a..., Resume(h)); }, args_);
  }
  std::error_code await_resume() const noexcept { return h_.promise().result; }

private:
  Waitable &w_;
  std::tuple<Args...> args_;
  std::coroutine_handle<Task::promise_type> h_;
};

template <class Waitable, class... Args> WaitUntil<Waitable, Args...> wait_until(Waitable &w, Args... args) {
  return WaitUntil<Waitable, Args...>(w, args...);
}

// co_await yield_to(executor) lets the other ready tasks of that executor run first.
template <class Executor> class YieldTo {
public:
  explicit YieldTo(const Executor &ex) : ex_(ex) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<Task::promise_type> h) { asio::post(ex_, Resume(h)); }
  void await_resume() const noexcept {}

private:
  Executor ex_;
};

template <class Executor> YieldTo<Executor> yield_to(const Executor &ex) { return YieldTo<Executor>(ex); }

} // namespace http
