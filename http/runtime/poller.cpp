#ifndef _WIN32

#include "http/runtime/poller.hpp"

#include <sys/epoll.h>

#include <stdexcept>

namespace http {
namespace {

thread_local Poller *current_poller = nullptr;

} // namespace

Poller::Poller(asio::io_context &ctx)
    : ctx_(ctx), epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)), descriptor_(ctx), previous_(current_poller) {
  if (epoll_fd_ < 0)
    throw std::runtime_error("epoll_create1 failed");
  descriptor_.assign(epoll_fd_); // which now owns it
  current_poller = this;
  wait();
}

Poller::~Poller() {
  current_poller = previous_;
}

Poller &Poller::current() { return *current_poller; }

bool Poller::add(int fd, Entry &entry) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = &entry;
  return ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool Poller::move(int fd, Entry &entry) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = &entry;
  return ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void Poller::wait() {
  descriptor_.async_wait(asio::posix::descriptor_base::wait_read, [this](const std::error_code &ec) {
    if (ec)
      return; // closed: the thread is ending
    dispatch();
    wait();
  });
}

void Poller::dispatch() {
  epoll_event events[256];
  int n = ::epoll_wait(epoll_fd_, events, 256, 0);
  // Each descriptor appears at most once in a batch, and an entry is only ever freed by its own
  // callback, so every entry of the batch is alive when its turn comes.
  for (int i = 0; i < n; ++i) {
    auto *entry = static_cast<Entry *>(events[i].data.ptr);
    auto ev = events[i].events;
    if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
      entry->ready |= readable;
    if (ev & (EPOLLOUT | EPOLLHUP | EPOLLERR))
      entry->ready |= writable;
    if (entry->ready & entry->wanted) {
      entry->wanted = 0;
      entry->on_ready(entry->context);
    }
  }
}

} // namespace http

#endif
