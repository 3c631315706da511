// Accepting connections: the listener as an accept loop (workers.cpp) watches it, how many
// connections are accepted in one go, which failures pass, the back-off after them, and what is
// reported. The watch's calls and the error tables are the platform's (accept_linux.cpp,
// accept_windows.cpp).
#pragma once

#include <algorithm>
#include <chrono>
#include <coroutine>
#include <string>
#include <string_view>
#include <system_error>

#include "http/runtime/listener.hpp"
#include "http/runtime/native.hpp"

namespace http {

class EventLoop;

// One accept loop's watch on the open listener: on Linux, where every loop accepts, each loop has
// one (its own watcher in its own set); on Windows the first thread's accept loop has the one.
class ListenerWatch {
public:
  explicit ListenerWatch(Listener &listener);
  ~ListenerWatch();
  ListenerWatch(const ListenerWatch &) = delete;
  ListenerWatch &operator=(const ListenerWatch &) = delete;

  // Makes the calling thread's loop wait on it; fails when the loop cannot (on Linux, when its
  // epoll set cannot take it), and `call` names the call that failed.
  std::error_code watch(std::string_view &call);
  // Puts the calling thread's loop behind the other loops waiting on the listener, which a new
  // connection wakes first (on Linux; nothing on Windows). Fails as watch() does, and the
  // listener is not watched then.
  std::error_code rejoin(std::string_view &call);
  // Takes the listener out of the calling thread's loop, until watch() puts it back: during a
  // pause, when a pending connection must not wake the loop (on Linux; nothing on Windows).
  void leave();

  // Accepts one connection, to be served by `loop` (on Windows a socket belongs to a thread):
  // the socket, or `ec`: would_block(ec) when none is pending, or why accepting failed.
  Accepted accept(EventLoop &loop, std::error_code &ec);

  // Waiting until a connection is pending (on Windows the wait accepts it, for `loop`, and
  // accept() then returns it). On Linux every wait lasts until the loop's next look at its set,
  // which tells it of the listener in each round while a connection is pending.
  bool wait_ready();
  void wait_suspend(EventLoop &loop, std::coroutine_handle<> h);

private:
  NativeListenerWatch native_;
};

// co_await Pending{watch, loop}: a connection for `loop` is pending.
struct Pending {
  ListenerWatch &watch;
  EventLoop &loop;

  bool await_ready() { return watch.wait_ready(); }
  void await_suspend(std::coroutine_handle<> h) { watch.wait_suspend(loop, h); }
  void await_resume() const noexcept {}
};

// How many connections one look at the listener accepts, at most, before the accepting thread's
// other work runs: a few where every loop accepts what it serves (on Linux, with several), since
// the set tells of the listener again in the next round while more are pending and the other
// loops take their share meanwhile; more for one accept loop that serves every loop.
inline constexpr int accept_share = 4;
inline constexpr int accept_batch = 64;

// The step named when accepting fails for good: "accept tcp: <why>".
inline constexpr std::string_view accept_step = "accept tcp";

// Accept failures that say nothing about the listener: the client gave up (or reset) before it was
// accepted, or a signal interrupted the call. Retried at once.
bool client_gone(const std::error_code &ec);

// Accept failures that pass: out of descriptors or memory, for the process or the system.
// Retried after a pause.
bool temporary(const std::error_code &ec);

// Reports a connection that could not be started on its own thread and has been closed.
void log_start_failure() noexcept;

// The pause before accepting again after a temporary failure (out of file descriptors or
// memory): 5 ms after the first failure, doubled after each further one in a row, 1 s at most.
class AcceptBackoff {
public:
  using Clock = std::chrono::steady_clock;

  std::chrono::milliseconds after_failure() {
    delay_ = delay_.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay_ * 2, max_delay);
    return delay_;
  }
  // A connection accepted ends the series.
  void after_success() { delay_ = {}; }

  // Reports the failure ("http: Accept error: <why>; retrying in 5ms"); returns when to try
  // again.
  Clock::time_point failed(const std::error_code &ec);

  static constexpr std::chrono::milliseconds max_delay{1000};

private:
  std::chrono::milliseconds delay_{0};
};

// A delay in short form: "5ms", "640ms", "1s", "1.5s".
std::string short_duration(std::chrono::milliseconds d);

} // namespace http
