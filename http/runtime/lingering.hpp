// A lingering close, the same on every platform, all of it here: closing a socket with unread
// input makes the kernel send a reset, and a client that has not read the whole reply yet loses
// it. So a connection that must close with its reply at risk (the connection's decision,
// connection.cpp) hands its stream to its thread's loop (EventLoop::linger), and its task ends.
// The loop's LingeringCloses shuts the sending side, puts {socket, deadline} in its queue and
// starts a task that drops what the client still sends, a turn's share at a time; the socket is
// closed once the client has closed too (or the connection failed), or once linger_time is up.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <system_error>
#include <utility>

#include "http/runtime/native.hpp"
#include "http/runtime/readiness.hpp"
#include "http/runtime/stream.hpp"
#include "http/runtime/task.hpp"
#include "http/runtime/turn_share.hpp"

namespace http {

class EventLoop;

inline constexpr std::chrono::milliseconds linger_time{5000};

// What dropping a lingering connection's input found.
enum class Dropped {
  all,   // nothing more has arrived: wait until something does
  share, // the turn's share, with more behind it: go on in a later turn
  end,   // the client closed, or the connection failed: close it
};

// What a lingering connection's input is read into, a read at a time; nobody reads what lands
// there.
inline constexpr std::size_t drop_buffer_size = 16384;

// Reads and drops up to a turn's share into `buffer` (drop_buffer_size bytes): read(data, size,
// ec) is the socket's non-blocking read (would_block(ec) when nothing is there, end_of_input() at
// the end).
template <class Read> Dropped drop_input(char *buffer, Read read) {
  for (std::size_t dropped = 0; dropped < turn_share;) {
    std::error_code ec;
    dropped += read(buffer, drop_buffer_size, ec);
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

// A thread's lingering closes, which its loop owns: the queue of their deadlines, the task of
// each, and the one buffer their input is dropped into. The loop hands it each stream to close
// (start), waits until its next deadline, and has it close those whose time is up (expire).
class LingeringCloses {
public:
  using Clock = std::chrono::steady_clock;

  explicit LingeringCloses(std::chrono::milliseconds linger_for);

  // Shuts the stream's sending side and starts the task that drops what the client still sends
  // until it closes or its time is up. Without memory for the task the stream is closed at once,
  // and the client may lose the end of its reply.
  void start(Stream &&stream, EventLoop &loop) noexcept;

  // Closes every one whose time is up at `now`.
  void expire(Clock::time_point now) noexcept;
  // The earliest deadline still to come at the last expire().
  Clock::time_point next_deadline() const noexcept { return queue_.next_deadline(); }
  // How many are still open.
  std::size_t open() const noexcept { return queue_.open(); }
  bool empty() const noexcept { return queue_.empty(); }

private:
  struct Entry {
    Entry(Stream *stream, Clock::time_point until) : stream(stream), until(until) {}
    // Its task never looks at it once it is closed: the queue may let go of it then.
    bool open() const noexcept { return stream != nullptr; }

    Stream *stream; // in its task's frame; null once closed
    Clock::time_point until;
  };

  Task drain(Stream &&from, EventLoop &loop);
  void close(Entry &e) noexcept;

  LingerQueue<Entry> queue_;
  std::unique_ptr<char[]> drop_buffer_;
};

} // namespace http
