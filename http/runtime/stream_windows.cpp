// A connection's socket on Windows: an Asio socket, non-blocking, waited on through its thread's
// io_context.
#include "http/runtime/stream.hpp"

#include <utility>

namespace http {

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

void Stream::shut_send() {
  std::error_code ec;
  native_.socket.shutdown(Socket::shutdown_send, ec);
}

// Windows cannot say cheaply what the peer has acknowledged: every close lingers.
bool Stream::reply_at_risk() {
  return true;
}

bool Stream::is_open() const {
  return native_.socket.is_open();
}

void Stream::close() noexcept {
  std::error_code ec;
  native_.socket.close(ec); // completes its pending wait, if any, as cancelled
}

void NativeSocket::wait_suspend(Readiness r, std::coroutine_handle<> h) {
  socket.async_wait(r == readable ? Socket::wait_read : Socket::wait_write,
                    [this, h](const std::error_code &ec) {
                      wait_failed = static_cast<bool>(ec);
                      h.resume();
                    });
}

} // namespace http
