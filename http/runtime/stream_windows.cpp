#include "http/runtime/stream.hpp"

#include <chrono>
#include <memory>
#include <utility>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace http {
namespace {

// Drains input into a buffer of its own: it runs between other connections' reads.
thread_local char drain_buffer[16384];

// A closing connection, after its task has ended: drains the client's input until the client
// closes too, or for linger_time at most.
class Lingering : public std::enable_shared_from_this<Lingering> {
public:
  explicit Lingering(Socket socket) : socket_(std::move(socket)), timer_(socket_.get_executor()) {}

  void start() {
    std::error_code ec;
    socket_.shutdown(Socket::shutdown_send, ec);
    timer_.expires_after(linger_time);
    timer_.async_wait([self = shared_from_this()](const std::error_code &ec) {
      if (!ec)
        self->socket_.close(); // ends the pending wait below
    });
    drain();
  }

private:
  void drain() {
    for (;;) {
      std::error_code ec;
      socket_.read_some(asio::buffer(drain_buffer), ec);
      if (ec == asio::error::would_block) {
        socket_.async_wait(Socket::wait_read,
                           [self = shared_from_this()](const std::error_code &ec) {
                             if (!ec)
                               self->drain();
                           });
        return;
      }
      if (ec) { // end of input, or an error: done
        timer_.cancel();
        socket_.close(ec);
        return;
      }
    }
  }

  Socket socket_;
  Timer timer_;
};

} // namespace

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

// The socket goes to an object of its own, which ends it.
void Stream::close_lingering() {
  std::make_shared<Lingering>(std::move(native_.socket))->start();
}
// Windows cannot say cheaply what the peer has acknowledged: every close lingers.
bool Stream::reply_at_risk() {
  return true;
}

} // namespace http
