#include "http/runtime/lingering.hpp"

#include "http/runtime/event_loop.hpp"

namespace http {

LingeringCloses::LingeringCloses(std::chrono::milliseconds linger_for)
    : queue_(linger_for), drop_buffer_(std::make_unique_for_overwrite<char[]>(drop_buffer_size)) {}

void LingeringCloses::start(Stream &&stream, EventLoop &loop) noexcept {
  try {
    drain(std::move(stream), loop);
  } catch (...) {
    // No memory for the task: the stream is closed, and the client may lose the end of its
    // reply.
    stream.close();
  }
}

// The lingering close of one connection: drops what the client sends, a turn's share at a time,
// until the client closes (or the connection fails), or until close() closes the socket because
// its time is up. Once the time is up the task leaves its entry alone: the queue may have let go
// of it.
// The stream is moved into the task's frame once, before its first wait (a parameter taken by
// value would be moved twice, and each move of a watched stream costs a call on Linux).
Task LingeringCloses::drain(Stream &&from, EventLoop &loop) {
  Stream stream(std::move(from));
  stream.shut_send();
  Entry *entry = nullptr;
  try {
    entry = &queue_.push(&stream);
  } catch (...) {
    co_return; // no room to linger: the client may lose the end of its reply
  }
  loop.deadline_changed();
  for (;;) {
    // Ready at once when input may be waiting.
    if (!co_await Ready{stream, readable} || !stream.is_open())
      break;
    auto dropped =
        drop_input(drop_buffer_.get(), [&](char *data, std::size_t size, std::error_code &ec) {
          return stream.read(data, size, ec);
        });
    if (dropped == Dropped::end)
      break;
    if (dropped == Dropped::share) {
      co_await NextTurn{};
      if (!stream.is_open())
        break;
    }
  }
  if (stream.is_open()) {
    entry->stream = nullptr;
    queue_.closed();
  }
}

void LingeringCloses::expire(Clock::time_point now) noexcept {
  queue_.expire(now, [this](Entry &e) { close(e); });
}

// Its time is up. What the client sent since its task last dropped input (bytes that came while
// this round ran: their event is only taken at the next wait) would make the close a reset, which
// throws away the end of the reply the client is still to read: a turn's share of it is dropped
// first. A client that sends more than that in the meantime loses its reply as before.
void LingeringCloses::close(Entry &e) noexcept {
  auto *stream = std::exchange(e.stream, nullptr);
  queue_.closed();
  drop_input(drop_buffer_.get(), [stream](char *data, std::size_t size, std::error_code &ec) {
    return stream->read(data, size, ec);
  });
  stream->close(); // its task ends: on Linux now, on Windows once the cancelled wait completes
}

} // namespace http
