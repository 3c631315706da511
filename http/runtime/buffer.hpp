// Bytes a connection must keep between reads or writes: an unfinished request head, or output
// the socket did not take. Empty most of the time, and then it holds no memory at all; while it
// holds bytes, it takes little more memory than they need once it is large (see consume).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "http/core/kept.hpp"

namespace http {

class HeldBytes {
public:
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_.get(), size_}; }
  std::size_t capacity() const { return capacity_; }

  void append(std::string_view more) {
    if (size_ + more.size() > capacity_) {
      auto capacity = std::max<std::size_t>(size_ + more.size(), std::size_t{2} * capacity_);
      auto grown = std::make_unique_for_overwrite<char[]>(capacity);
      if (size_)
        std::memcpy(grown.get(), data_.get(), size_);
      data_ = std::move(grown);
      capacity_ = static_cast<std::uint32_t>(capacity);
    }
    if (!more.empty())
      std::memcpy(data_.get() + size_, more.data(), more.size());
    size_ += static_cast<std::uint32_t>(more.size());
  }

  // Drops the first n bytes; the memory goes as soon as nothing is left. A large buffer whose
  // bytes have mostly gone (a long head with the start of the next request behind it, output
  // the client is taking slowly) moves what is left into a block of its size: it never holds
  // more than max_kept_capacity, or four times what it still has to keep.
  void consume(std::size_t n) {
    if (n >= size_) {
      clear();
      return;
    }
    std::size_t left = size_ - n;
    if (capacity_ > max_kept_capacity && left <= capacity_ / 4) {
      auto smaller = std::make_unique_for_overwrite<char[]>(left);
      std::memcpy(smaller.get(), data_.get() + n, left);
      data_ = std::move(smaller);
      capacity_ = static_cast<std::uint32_t>(left);
    } else {
      std::memmove(data_.get(), data_.get() + n, left);
    }
    size_ = static_cast<std::uint32_t>(left);
  }

  void clear() {
    data_.reset();
    size_ = capacity_ = 0;
  }

private:
  std::unique_ptr<char[]> data_;
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = 0;
};

} // namespace http
