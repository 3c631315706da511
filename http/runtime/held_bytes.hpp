// Bytes a connection must keep between reads or writes: an unfinished request head, or output
// the socket did not take. Empty most of the time, and then it holds no memory at all (and is one
// pointer in the connection's frame: its size and capacity live in front of its bytes); while it
// holds bytes, it takes little more memory than they need once it is large (see consume).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "http/core/kept.hpp"
#include "http/core/request_parser.hpp"

namespace http {

// What a connection reads at once, and the most an unfinished head can hold: the longest head
// and one read behind it (a longer one is refused).
inline constexpr std::size_t held_read_size = std::size_t{64} * 1024;
inline constexpr std::size_t max_held_head = max_head_bytes + held_read_size;

class HeldBytes {
public:
  bool empty() const { return !block_; }
  std::string_view view() const {
    return block_ ? std::string_view(bytes(), header().size) : std::string_view();
  }
  std::size_t capacity() const { return block_ ? header().capacity : 0; }
  // The capacity it has once `size` bytes in all have been appended: what holding them costs.
  std::size_t capacity_for(std::size_t size) const {
    auto now = capacity();
    return size <= now ? now : grown(now, size);
  }

  // Makes room for `capacity` bytes in all, so that appending up to that many never moves them.
  void reserve(std::size_t capacity) {
    auto h = block_ ? header() : Header{};
    if (capacity <= h.capacity)
      return;
    auto grown = allocate(capacity);
    if (h.size)
      std::memcpy(grown.get() + sizeof(Header), bytes(), h.size);
    block_ = std::move(grown);
    set_header({h.size, static_cast<std::uint32_t>(capacity)});
  }

  void append(std::string_view more) {
    if (more.empty())
      return;
    auto h = block_ ? header() : Header{};
    std::size_t size = h.size + more.size();
    if (size > h.capacity) {
      auto bigger = allocate(grown(h.capacity, size));
      if (h.size)
        std::memcpy(bigger.get() + sizeof(Header), bytes(), h.size);
      block_ = std::move(bigger);
      h.capacity = header().capacity;
    }
    std::memcpy(bytes() + h.size, more.data(), more.size());
    set_header({static_cast<std::uint32_t>(size), h.capacity});
  }

  // Drops the first n bytes; the memory goes as soon as nothing is left. A large buffer whose
  // bytes have mostly gone (a long head with the start of the next request behind it, output
  // the client is taking slowly) moves what is left into a block of its size: it never holds
  // more than max_kept_capacity, or four times what it still has to keep.
  void consume(std::size_t n) {
    auto h = block_ ? header() : Header{};
    if (n >= h.size) {
      clear();
      return;
    }
    std::size_t left = h.size - n;
    if (h.capacity > max_kept_capacity && left <= h.capacity / 4) {
      auto smaller = allocate(left);
      std::memcpy(smaller.get() + sizeof(Header), bytes() + n, left);
      block_ = std::move(smaller);
      h.capacity = static_cast<std::uint32_t>(left);
    } else {
      std::memmove(bytes(), bytes() + n, left);
    }
    set_header({static_cast<std::uint32_t>(left), h.capacity});
  }

  void clear() { block_.reset(); }

private:
  struct Header {
    std::uint32_t size = 0;
    std::uint32_t capacity = 0;
  };

  // Half as much again, so that what a long head holds is never much more than what its client
  // sent; up to the longest head, it never grows past that head's room.
  static std::size_t grown(std::size_t capacity, std::size_t size) {
    auto more = std::max(size, capacity + capacity / 2);
    return size <= max_held_head ? std::min(more, max_held_head) : more;
  }
  static std::unique_ptr<char[]> allocate(std::size_t capacity) {
    auto block = std::make_unique_for_overwrite<char[]>(sizeof(Header) + capacity);
    Header h{0, static_cast<std::uint32_t>(capacity)};
    std::memcpy(block.get(), &h, sizeof h);
    return block;
  }
  Header header() const {
    Header h;
    std::memcpy(&h, block_.get(), sizeof h);
    return h;
  }
  void set_header(Header h) { std::memcpy(block_.get(), &h, sizeof h); }
  char *bytes() const { return block_.get() + sizeof(Header); }

  std::unique_ptr<char[]> block_; // a Header, then its capacity in bytes
};

} // namespace http
