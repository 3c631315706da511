// The one task type of the runtime, on every platform: each connection, each lingering close and
// each accept loop is a fire-and-forget coroutine of this type, living on one thread. It waits
// only through its thread's loop: until a socket is ready, for its next turn (once it has had its
// share, until the thread's other work has run), for room in the memory budget, or until a
// deadline. A connection's task holds no buffers while it waits; all reads and writes are done by
// the coroutine itself with non-blocking calls once it is resumed.
//
// Why not asio::awaitable: it costs a spawn frame, an extra frame per pending operation and an
// allocation per read and write. Here an idle connection is the coroutine frame and its socket.
#pragma once

#include <coroutine>
#include <cstdint>
#include <vector>

namespace http {

class Task {
public:
  struct promise_type;
  using Handle = std::coroutine_handle<promise_type>;

  // The tasks alive on one thread, so that whoever ends the thread's work can end them too:
  // each task closes its connection as it goes. A task joins the list that is current on the
  // thread it starts on (none: it is not listed) and leaves it when it ends, wherever it was
  // suspended.
  class List {
  public:
    List() = default;
    List(const List &) = delete;
    List &operator=(const List &) = delete;
    ~List() { end_all(); }

    // The list that tasks started on this thread join.
    static List *&current() noexcept;

    std::size_t size() const noexcept { return live_.size(); }
    // Destroys every task still listed (all of them suspended).
    void end_all() noexcept;

  private:
    friend struct promise_type;
    std::vector<Handle> live_; // a task's place is kept in its promise
  };

  struct promise_type {
    // Joining the list can fail for want of memory: the task then does not start, and the
    // exception reaches whoever started it.
    promise_type();
    ~promise_type();
    promise_type(const promise_type &) = delete;
    promise_type &operator=(const promise_type &) = delete;

    Task get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    // An exception that escapes the task (std::bad_alloc, say) is reported on standard error
    // and ends this connection and nothing else: the frame is destroyed and its socket closed.
    void unhandled_exception() noexcept;

  private:
    static constexpr std::uint32_t unlisted = ~std::uint32_t{0};
    std::uint32_t slot_ = unlisted; // its place in the thread's list
  };
};

} // namespace http
