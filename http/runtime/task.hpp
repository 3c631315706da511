// The connection task: a fire-and-forget coroutine whose only suspension points are
// "wait until this socket (or timer) is ready". It holds no buffers while it waits; all reads
// and writes are done by the coroutine itself with non-blocking calls once it is resumed.
//
// Why not asio::awaitable: it costs a spawn frame, an extra frame per pending operation and an
// allocation per read and write. Here an idle connection is the coroutine frame and its socket.
#pragma once

#include <coroutine>

namespace http {

class Task {
public:
  struct promise_type {
    Task get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    // An exception (only std::bad_alloc can get here) ends this connection and nothing else:
    // the frame is destroyed and its socket closed.
    void unhandled_exception() noexcept {}
  };
};

} // namespace http
