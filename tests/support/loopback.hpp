// Loopback TCP connections made within the test's own process, for tests that serve the server's
// end on an event loop of their own: a listener on 127.0.0.1, and pairs of the client's end
// (non-blocking) and the server's accepted end (non-blocking, as the accept loop gives it). The
// same on Linux and on Windows: a connected pair of TCP sockets is what both systems have (a
// socketpair is POSIX's alone), and the calls a test makes on the client's end are here, each
// over the system's own (Winsock on Windows).
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace support {

#ifdef _WIN32
using Fd = SOCKET;
#else
using Fd = int;
#endif

namespace net {

#ifdef _WIN32
inline int last_error() {
  return ::WSAGetLastError();
}
inline bool would_block() {
  return ::WSAGetLastError() == WSAEWOULDBLOCK;
}
inline void close(Fd fd) {
  ::closesocket(fd);
}
inline void set_non_blocking(Fd fd) {
  u_long on = 1;
  ::ioctlsocket(fd, FIONBIO, &on);
}
// Bytes that have arrived at `fd` and that nobody has read yet; -1 when it is not open.
inline int queued(Fd fd) {
  u_long n = 0;
  return ::ioctlsocket(fd, FIONREAD, &n) == 0 ? static_cast<int>(n) : -1;
}
constexpr int shut_send_how = SD_SEND;
constexpr int no_signal = 0;  // Winsock raises no signal on a closed connection
constexpr int no_inherit = 0; // a Winsock socket is not inherited by default
#else
inline int last_error() {
  return errno;
}
inline bool would_block() {
  return errno == EAGAIN || errno == EWOULDBLOCK;
}
inline void close(Fd fd) {
  ::close(fd);
}
inline void set_non_blocking(Fd fd) {
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
}
inline int queued(Fd fd) {
  int n = -1;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}
constexpr int shut_send_how = SHUT_WR;
constexpr int no_signal = MSG_NOSIGNAL;
constexpr int no_inherit = SOCK_CLOEXEC;
#endif

// What the socket took, or -1 (would_block() when it takes nothing now).
inline long send(Fd fd, std::string_view bytes) {
  return static_cast<long>(::send(fd, bytes.data(), static_cast<int>(bytes.size()), no_signal));
}
// The byte count, 0 at the end of input, or -1 (would_block() when nothing is there).
inline long recv(Fd fd, char *data, std::size_t size) {
  return static_cast<long>(::recv(fd, data, static_cast<int>(size), 0));
}
inline void shut_send(Fd fd) {
  ::shutdown(fd, shut_send_how);
}
inline bool set_int(Fd fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, reinterpret_cast<const char *>(&value), sizeof value) == 0;
}
// The option's value, -1 when it cannot be read. (Windows may write a single byte for a flag.)
inline int get_int(Fd fd, int level, int name) {
  int value = 0;
  socklen_t size = sizeof value;
  if (::getsockopt(fd, level, name, reinterpret_cast<char *>(&value), &size) != 0)
    return -1;
  return value;
}
// Whether `fd` is still an open socket of this process.
inline bool is_open(Fd fd) {
  int type = 0;
  socklen_t size = sizeof type;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&type), &size) == 0;
}
// Closes with a reset: what was not read yet is thrown away.
inline void reset(Fd fd) {
  linger abort{};
  abort.l_onoff = 1;
  abort.l_linger = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&abort), sizeof abort);
  close(fd);
}

// A blocking connection to 127.0.0.1:`port`, or -1 (INVALID_SOCKET).
inline Fd connect_to(std::uint16_t port) {
  Fd fd = ::socket(AF_INET, SOCK_STREAM | no_inherit, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    close(fd);
    return static_cast<Fd>(-1);
  }
  return fd;
}

} // namespace net

class Loopback {
public:
  struct Pair {
    Fd client;
    Fd server;
  };

  Loopback() {
#ifdef _WIN32
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
#endif
    listener_ = ::socket(AF_INET, SOCK_STREAM | net::no_inherit, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0)
      throw std::runtime_error("cannot listen on loopback");
    socklen_t length = sizeof addr_;
    ::getsockname(listener_, reinterpret_cast<sockaddr *>(&addr_), &length);
  }
  // Closes the clients' ends still open; the servers' ends are whoever serves them's.
  ~Loopback() {
    for (Fd fd : clients_)
      net::close(fd);
    net::close(listener_);
#ifdef _WIN32
    ::WSACleanup();
#endif
  }
  Loopback(const Loopback &) = delete;
  Loopback &operator=(const Loopback &) = delete;

  // A new connection. `buffer` (0: the system's sizes): room for the client's input to pile up at
  // the server (accepted sockets take the listener's size), and to leave the client in one go.
  // On Linux FORCE goes past the system's cap (as root).
  Pair open(int buffer = 0) {
    if (buffer)
      set_buffer(listener_, SO_RCVBUF, buffer);
    Fd client = ::socket(AF_INET, SOCK_STREAM | net::no_inherit, 0);
    if (buffer)
      set_buffer(client, SO_SNDBUF, buffer);
    if (::connect(client, reinterpret_cast<sockaddr *>(&addr_), sizeof addr_) != 0)
      throw std::runtime_error("cannot connect on loopback");
    net::set_non_blocking(client);
    clients_.push_back(client);
#ifdef _WIN32
    Fd server = ::accept(listener_, nullptr, nullptr);
    net::set_non_blocking(server);
#else
    int server = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
#endif
    return {client, server};
  }

  // The test closed the client's end itself.
  void closed(Fd client) {
    std::erase(clients_, client);
  }
  // The client closes its end with a reset.
  void reset(Fd client) {
    net::reset(client);
    closed(client);
  }

  // Past the system's cap where it has a way (Linux, as root); else as far as the cap allows.
  static bool set_buffer(Fd fd, int which, int size) {
#ifndef _WIN32
    if (net::set_int(fd, SOL_SOCKET, which == SO_RCVBUF ? SO_RCVBUFFORCE : SO_SNDBUFFORCE, size))
      return true;
#endif
    return net::set_int(fd, SOL_SOCKET, which, size);
  }

private:
  Fd listener_;
  sockaddr_in addr_{};
  std::vector<Fd> clients_;
};

} // namespace support
