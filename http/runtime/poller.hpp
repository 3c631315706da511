// Socket readiness for one event-loop thread (Linux): an edge-triggered epoll set of its own,
// which the thread's io_context waits on as one descriptor.
//
// Why not Asio's socket waits: each one re-arms the descriptor with an epoll_ctl call, one more
// system call per request on every kept-alive connection. Here a connection is added once and
// its readiness is remembered, so a request costs its read and its write; the one epoll_wait
// and re-arm are shared by every connection that became ready together. Asio's per-socket
// state and per-wait operation are not needed either, which keeps idle connections small.
#pragma once

#ifndef _WIN32

#include <cstdint>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

namespace http {

enum Readiness : std::uint8_t { readable = 1, writable = 2 };

class Poller {
public:
  // One descriptor's registration. `ready` is what the descriptor has signalled since the owner
  // last found it exhausted; when a signal matches `wanted`, `wanted` is cleared and
  // on_ready(context) runs.
  struct Entry {
    void (*on_ready)(void *context) = nullptr;
    void *context = nullptr;
    std::uint8_t ready = 0;
    std::uint8_t wanted = 0;
  };

  explicit Poller(asio::io_context &ctx);
  ~Poller();
  Poller(const Poller &) = delete;
  Poller &operator=(const Poller &) = delete;

  // Watches `fd` for reading and writing until it is closed. The entry must stay where it is.
  bool add(int fd, Entry &entry);
  // Moves the watch on `fd` to another entry.
  bool move(int fd, Entry &entry);

  // The poller of the calling thread (set while its io_context runs).
  static Poller &current();
  asio::io_context &context() { return ctx_; }

private:
  void wait();
  void dispatch();

  asio::io_context &ctx_;
  int epoll_fd_;
  asio::posix::basic_stream_descriptor<asio::io_context::executor_type> descriptor_;
  Poller *previous_;
};

} // namespace http

#endif
