#include "http/runtime/stream.hpp"

#include <utility>

#include <asio/post.hpp>

namespace http {
namespace {

thread_local LingeringSockets *current_lingering = nullptr;

} // namespace

LingeringSockets::LingeringSockets(asio::io_context &context, std::chrono::milliseconds linger_for)
    : context_(context), timer_(context.get_executor()), queue_(linger_for),
      outer_(current_lingering) {
  current_lingering = this;
}

// The context is not run again: the waits still in it are never completed, only destroyed.
LingeringSockets::~LingeringSockets() {
  queue_.for_each([](Entry &e) {
    std::error_code ec;
    e.socket.close(ec);
  });
  current_lingering = outer_;
}

LingeringSockets &LingeringSockets::current() {
  return *current_lingering;
}

void LingeringSockets::add(Socket socket) noexcept {
  std::error_code ec;
  socket.shutdown(Socket::shutdown_send, ec);
  Entry *e;
  try {
    e = &queue_.push(std::move(socket));
  } catch (...) {
    socket.close(ec); // no room to linger: the client may lose the end of its reply
    return;
  }
  drain(*e);
  if (timer_at_ == Clock::time_point::max())
    expire(); // sets the timer for the first deadline
}

// Drops what has arrived, up to a turn's share; then waits for more, or lets the context's other
// work run first, or closes once the client has closed (or the connection failed).
void LingeringSockets::drain(Entry &e) noexcept {
  auto dropped = drop_input([&](char *data, std::size_t size, std::error_code &ec) {
    return e.socket.read_some(asio::buffer(data, size), ec);
  });
  try {
    switch (dropped) {
    case Dropped::all:
      e.socket.async_wait(Socket::wait_read, [this, &e](const std::error_code &ec) {
        e.pending = false;
        if (!ec && e.open())
          drain(e);
        else if (e.open())
          close(e);
        else
          expire(); // closed meanwhile: it can leave the queue now
      });
      e.pending = true;
      return;
    case Dropped::share:
      asio::post(context_, [this, &e] {
        e.pending = false;
        if (e.open())
          drain(e);
        else
          expire();
      });
      e.pending = true;
      return;
    case Dropped::end:
      break;
    }
  } catch (...) { // no memory for the wait: it ends now
  }
  close(e);
}

void LingeringSockets::close(Entry &e) noexcept {
  std::error_code ec;
  e.socket.close(ec); // completes its pending wait, if any, as cancelled
  queue_.closed();
}

// Closes those whose time is up, lets go of those that have left, and sets the timer for the
// next deadline.
void LingeringSockets::expire() noexcept {
  queue_.expire(Clock::now(), [this](Entry &e) { close(e); });
  auto next = queue_.next_deadline();
  if (next == timer_at_)
    return;
  timer_at_ = next;
  if (next == Clock::time_point::max())
    return;
  try {
    timer_.expires_at(next);
    timer_.async_wait([this](const std::error_code &ec) {
      if (ec)
        return; // set again: the new wait has it
      timer_at_ = Clock::time_point::max();
      expire();
    });
  } catch (...) {
    timer_at_ = Clock::time_point::max(); // the next connection to linger tries again
  }
}

Stream::Stream(Accepted socket) : native_{std::move(socket)} {
  std::error_code ec;
  native_.socket.non_blocking(true, ec);
}
Stream::Stream(Stream &&other) noexcept : native_{std::move(other.native_.socket)} {}
Stream::~Stream() = default;

std::size_t Stream::read(char *data, std::size_t size, std::error_code &ec) {
  return native_.socket.read_some(asio::buffer(data, size), ec);
}

std::size_t Stream::write(std::string_view bytes, std::error_code &ec) {
  return native_.socket.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
}

void Stream::set_no_delay() {
  std::error_code ec;
  native_.socket.set_option(asio::ip::tcp::no_delay(true), ec);
}

void NativeStream::wait_suspend(Readiness r, std::coroutine_handle<> h) {
  socket.async_wait(r == readable ? Socket::wait_read : Socket::wait_write,
                    [this, h](const std::error_code &ec) {
                      wait_failed = static_cast<bool>(ec);
                      h.resume();
                    });
}

void NativeStream::turn_suspend(std::coroutine_handle<> h) {
  asio::post(socket.get_executor(), [h] { h.resume(); });
}

void Stream::close_lingering() {
  LingeringSockets::current().add(std::move(native_.socket));
}
// Windows cannot say cheaply what the peer has acknowledged: every close lingers.
bool Stream::reply_at_risk() {
  return true;
}

} // namespace http
