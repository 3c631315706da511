// The chunked transfer coding (RFC 9112 7.1): finding where a chunked request body ends, and
// framing a response body as one chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace http {

// Walks a chunked body as it arrives, without keeping its data. Strict on framing: every line
// ends in CRLF and sizes are plain hex, so the end of the body is found in exactly one place.
class ChunkedDecoder {
public:
  enum class Status : std::uint8_t { need_more, done, error };

  // Consumes from `in` up to the end of the body at most; `consumed` tells how far it got.
  Status feed(std::string_view in, std::size_t &consumed);
  // Chunk data seen so far (not counting sizes, extensions and trailers).
  std::uint64_t data_bytes() const { return data_bytes_; }

  static constexpr std::size_t max_line = 4096; // a size line with extensions, or a trailer line

private:
  enum class State : std::uint8_t {
    size,
    extension,
    size_lf,
    data,
    data_cr,
    data_lf,
    trailer_start,
    trailer,
    trailer_lf,
    final_lf
  };
  State state_ = State::size;
  std::uint8_t digits_ = 0;
  std::uint32_t line_ = 0;
  std::uint64_t remaining_ = 0; // of the current chunk's data, or its size while parsed
  std::uint64_t data_bytes_ = 0;
};

// Appends `data` as one chunk followed by the last chunk: "<hex size>\r\n<data>\r\n0\r\n\r\n"
// (only the last chunk for no data).
void append_chunked(std::string &out, std::string_view data);

} // namespace http
