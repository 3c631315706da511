// A lingering close, the same on every platform: closing a socket with unread input makes the
// kernel send a reset, and a client that has not read the whole reply yet loses it. So a
// connection that must close with its reply at risk shuts its sending side and hands
// {socket, deadline} to its thread's lingering queue, and its task ends. The thread drops what the
// client still sends, a turn's share at a time, and closes the socket once the client has closed
// too (or the connection failed), or once linger_time is up.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <system_error>
#include <utility>

#include "http/runtime/native.hpp"
#include "http/runtime/readiness.hpp"
#include "http/runtime/turn_share.hpp"

namespace http {

inline constexpr std::chrono::milliseconds linger_time{5000};

// What dropping a lingering connection's input found.
enum class Dropped {
  all,   // nothing more has arrived: wait until something does
  share, // the turn's share, with more behind it: go on in a later turn
  end,   // the client closed, or the connection failed: close it
};

// The one buffer a thread's lingering connections are read into; nobody reads what lands there.
char *drop_buffer();
inline constexpr std::size_t drop_buffer_size = 16384;

// Reads and drops up to a turn's share: read(data, size, ec) is the socket's non-blocking read
// (would_block(ec) when nothing is there, end_of_input() at the end).
template <class Read> Dropped drop_input(Read read) {
  for (std::size_t dropped = 0; dropped < turn_share;) {
    std::error_code ec;
    dropped += read(drop_buffer(), drop_buffer_size, ec);
    if (would_block(ec))
      return Dropped::all;
    if (ec)
      return Dropped::end;
  }
  return Dropped::share;
}

// A thread's lingering connections, in deadline order: every close lingers as long, so the newest
// is always last. An entry keeps its place (its lingering task points at it while it is open)
// until it leaves from the front, once it is closed. Entry has `until` and `open()`.
template <class Entry> class LingerQueue {
public:
  using Clock = std::chrono::steady_clock;

  explicit LingerQueue(std::chrono::milliseconds linger_for) : linger_for_(linger_for) {}

  // Adds one whose time is up linger_for from now. Throws std::bad_alloc.
  template <class... Args> Entry &push(Args &&...args) {
    auto until = Clock::now() + linger_for_;
    auto &e = entries_.emplace_back(std::forward<Args>(args)..., until);
    if (next_ == Clock::time_point::max())
      next_ = until;
    ++open_;
    return e;
  }
  // Marks one closed (the caller has closed its socket).
  void closed() noexcept { --open_; }

  // Closes (with close(entry), which calls closed()) every one whose time is up, and lets go of
  // the closed ones at the front.
  template <class Close> void expire(Clock::time_point now, Close close) {
    for (auto &e : entries_) {
      if (e.until > now)
        break;
      if (e.open())
        close(e);
    }
    while (!entries_.empty() && !entries_.front().open())
      entries_.pop_front();
    next_ = Clock::time_point::max();
    for (const auto &e : entries_) // past the few that are closed but still waited on
      if (e.until > now) {
        next_ = e.until;
        break;
      }
  }

  // When expire() has work next: the earliest deadline still to come at the last expire().
  Clock::time_point next_deadline() const noexcept { return next_; }
  // How many are still open.
  std::size_t open() const noexcept { return open_; }
  bool empty() const noexcept { return entries_.empty(); }

private:
  std::chrono::milliseconds linger_for_;
  std::deque<Entry> entries_; // a deque: each stays where it is while others come and go
  Clock::time_point next_ = Clock::time_point::max();
  std::size_t open_ = 0;
};

} // namespace http
