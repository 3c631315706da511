// Bytes a connection must keep between reads or writes: an unfinished request head, or output
// the socket did not take. Empty most of the time, and then it holds no memory at all.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace http {

class HeldBytes {
public:
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_.get(), size_}; }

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

  // Drops the first n bytes; the memory goes as soon as nothing is left.
  void consume(std::size_t n) {
    if (n >= size_) {
      data_.reset();
      size_ = capacity_ = 0;
      return;
    }
    std::memmove(data_.get(), data_.get() + n, size_ - n);
    size_ -= static_cast<std::uint32_t>(n);
  }

private:
  std::unique_ptr<char[]> data_;
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = 0;
};

} // namespace http
