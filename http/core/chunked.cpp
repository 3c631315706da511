/*
 * Finds where a chunked body ends with a state machine, and writes a body out as a single chunk.
 * State, digit count and remaining size live in the decoder, so input may be cut at any byte and
 * the next feed carries on from there. Framing is checked byte by byte, while chunk data is
 * skipped in bulk. Reaching the end does not reset the state, so each body needs a fresh decoder.
 */
#include "http/core/chunked.hpp"

#include <algorithm>
#include <cstdio>

#include "http/core/chars.hpp"

namespace http {
namespace {

// Tab is allowed, but a bare LF is not, so it cannot end an extension or trailer line.
bool is_control(char ch) {
  auto c = static_cast<unsigned char>(ch);
  return (c < 0x20 && c != '\t') || c == 0x7f;
}

} // namespace

ChunkedDecoder::Status ChunkedDecoder::feed(std::string_view in, std::size_t &consumed) {
  std::size_t i = 0;
  auto fail = [&] {
    consumed = i;
    return Status::error;
  };
  while (i < in.size()) {
    char c = in[i];
    switch (state_) {
    case State::size:
      if (int d = hex_digit(c); d >= 0) {
        if (++digits_ > 15) // more than 2^60 bytes: refuse rather than overflow
          return fail();
        // For "1a": 1, then 1 * 16 + 10 = 26. Leading zeros count towards the 15 digits too.
        remaining_ = remaining_ * 16 + static_cast<unsigned>(d);
      } else if (digits_ > 0 && (c == ';' || c == ' ' || c == '\t')) {
        state_ = State::extension;
      } else if (digits_ > 0 && c == '\r') {
        state_ = State::size_lf;
      } else {
        return fail();
      }
      break;
    case State::extension:
      if (c == '\r')
        state_ = State::size_lf;
      else if (is_control(c))
        return fail();
      break;
    case State::size_lf:
      if (c != '\n')
        return fail();
      // Size 0 marks the last chunk. Otherwise remaining_ counts down to zero over the data, ready
      // for the next size.
      state_ = remaining_ == 0 ? State::trailer_start : State::data;
      digits_ = 0;
      line_ = 0;
      ++i;
      continue;
    case State::data: {
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size() - i));
      remaining_ -= n;
      data_bytes_ += n;
      i += n;
      if (remaining_ == 0)
        state_ = State::data_cr;
      continue;
    }
    case State::data_cr:
      if (c != '\r')
        return fail();
      state_ = State::data_lf;
      break;
    case State::data_lf:
      if (c != '\n')
        return fail();
      state_ = State::size;
      line_ = 0;
      ++i;
      continue;
    case State::trailer_start:
      state_ = c == '\r' ? State::final_lf : State::trailer;
      if (c != '\r' && is_control(c))
        return fail();
      break;
    case State::trailer:
      if (c == '\r')
        state_ = State::trailer_lf;
      else if (is_control(c))
        return fail();
      break;
    case State::trailer_lf:
      if (c != '\n')
        return fail();
      state_ = State::trailer_start;
      line_ = 0;
      ++i;
      continue;
    case State::final_lf:
      if (c != '\n')
        return fail();
      consumed = i + 1;
      return Status::done;
    }
    // The CR is counted but not the LF or chunk data, whose cases continue past this check.
    if (++line_ > max_line)
      return fail();
    ++i;
  }
  consumed = i;
  return Status::need_more;
}

void append_chunked(std::string &out, std::string_view data) {
  // A chunk of size 0 would be the last chunk: no data, no chunk.
  if (!data.empty()) {
    // Fits 16 hex digits, CRLF and the terminating NUL: 19 bytes.
    char size[20];
    int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    out.append(size, static_cast<std::size_t>(n));
    out.append(data);
    out.append("\r\n");
  }
  out.append("0\r\n\r\n");
}

} // namespace http
