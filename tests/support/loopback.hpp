// Loopback TCP connections made within the test's own process, for tests that serve the server's
// end on an event loop of their own: a listener on 127.0.0.1, and pairs of the client's end
// (non-blocking) and the server's accepted end (non-blocking, as the accept loop gives it).
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace support {

class Loopback {
public:
  struct Pair {
    int client;
    int server;
  };

  Loopback() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
    for (int fd : clients_)
      ::close(fd);
    ::close(listener_);
  }
  Loopback(const Loopback &) = delete;
  Loopback &operator=(const Loopback &) = delete;

  // A new connection. `buffer` (0: the system's sizes): room for the client's input to pile up at
  // the server (accepted sockets take the listener's size), and to leave the client in one go.
  // FORCE goes past the system's cap (as root).
  Pair open(int buffer = 0) {
    if (buffer && ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
      ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (buffer && ::setsockopt(client, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer) != 0)
      ::setsockopt(client, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    if (::connect(client, reinterpret_cast<sockaddr *>(&addr_), sizeof addr_) != 0)
      throw std::runtime_error("cannot connect on loopback");
    ::fcntl(client, F_SETFL, O_NONBLOCK);
    clients_.push_back(client);
    int server = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    return {client, server};
  }

  // The test closed the client's end itself.
  void closed(int client) { std::erase(clients_, client); }

private:
  int listener_;
  sockaddr_in addr_{};
  std::vector<int> clients_;
};

} // namespace support
