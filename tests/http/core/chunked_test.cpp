#include "http/core/chunked.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace http {
namespace {

using namespace std::literals;

struct Fed {
  ChunkedDecoder::Status status = ChunkedDecoder::Status::need_more;
  std::size_t consumed = 0; // in all, up to and including the feed that ended the body
  std::uint64_t data_bytes = 0;
};

// Feeds `in` in pieces that end at `cuts`, stopping at the first status other than need_more.
Fed feed_in_pieces(std::string_view in, const std::vector<std::size_t> &cuts) {
  ChunkedDecoder d;
  Fed r;
  std::size_t from = 0;
  auto ends = cuts;
  ends.push_back(in.size());
  for (auto to : ends) {
    std::size_t used = 0;
    r.status = d.feed(in.substr(from, to - from), used);
    r.consumed += used;
    if (r.status != ChunkedDecoder::Status::need_more)
      break;
    EXPECT_EQ(used, to - from) << "need_more leaves nothing unused";
    from = to;
  }
  r.data_bytes = d.data_bytes();
  return r;
}

struct ValidBody {
  std::string raw;
  std::uint64_t data_bytes;
};

const std::vector<ValidBody> &valid_bodies() {
  // clang-format off
  static const std::vector<ValidBody> bodies = {
      {"0\r\n\r\n", 0},
      {"5\r\nhello\r\n0\r\n\r\n", 5},
      {"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", 11},
      {"A\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n", 20},
      {"1f\r\n0123456789012345678901234567890\r\n0\r\n\r\n", 31},
      {"005\r\nhello\r\n000\r\n\r\n", 5},
      {"4\r\n\r\n\r\n\r\n0\r\n\r\n", 4},     // data that looks like framing
      {"5\r\n0\r\n\r\n\r\n0\r\n\r\n", 5},
      {"5;name=value\r\nhello\r\n0;last\r\n\r\n", 5}, // chunk extensions (RFC 9112 7.1.1)
      {"5 ; a=\"q;\\\"\" ;b\r\nhello\r\n0\r\n\r\n", 5},
      {"5\t;a\r\nhello\r\n0\r\n\r\n", 5},
      {"5\r\nhello\r\n0\r\nX-Trailer: a\r\nY: b\tc\r\n\r\n", 5}, // trailer fields (RFC 9112 7.1.2)
      {"3\r\n\x00\xff\n\r\n0\r\n\r\n"s, 3},
      {"1000\r\n" + std::string(4096, 'x') + "\r\n0\r\n\r\n", 4096},
  };
  // clang-format on
  return bodies;
}

// What follows the body (the next request) must be left alone.
constexpr std::string_view after = "GET / HTTP/1.1\r\n\r\n";

TEST(ChunkedDecoder, FindsTheEndOfEveryValidBody) {
  for (const auto &b : valid_bodies()) {
    SCOPED_TRACE(testing::PrintToString(b.raw.substr(0, 40)));
    auto in = b.raw + std::string(after);
    auto r = feed_in_pieces(in, {});
    EXPECT_EQ(r.status, ChunkedDecoder::Status::done);
    EXPECT_EQ(r.consumed, b.raw.size());
    EXPECT_EQ(r.data_bytes, b.data_bytes);
  }
}

TEST(ChunkedDecoder, SplitAtEveryOffsetGivesTheSameResult) {
  for (const auto &b : valid_bodies()) {
    SCOPED_TRACE(testing::PrintToString(b.raw.substr(0, 40)));
    auto in = b.raw + std::string(after);
    for (std::size_t k = 0; k <= b.raw.size(); ++k) {
      auto r = feed_in_pieces(in, {k});
      ASSERT_EQ(r.status, ChunkedDecoder::Status::done) << "split at " << k;
      ASSERT_EQ(r.consumed, b.raw.size()) << "split at " << k;
      ASSERT_EQ(r.data_bytes, b.data_bytes) << "split at " << k;
    }
    std::vector<std::size_t> every_byte;
    for (std::size_t k = 1; k < in.size(); ++k)
      every_byte.push_back(k);
    auto r = feed_in_pieces(in, every_byte);
    EXPECT_EQ(r.status, ChunkedDecoder::Status::done);
    EXPECT_EQ(r.consumed, b.raw.size());
    EXPECT_EQ(r.data_bytes, b.data_bytes);
  }
}

TEST(ChunkedDecoder, WaitsForTheRest) {
  for (auto in : {""sv, "5"sv, "5\r"sv, "5\r\nhel"sv, "5\r\nhello"sv, "5\r\nhello\r"sv,
                  "5\r\nhello\r\n0"sv, "0\r\n"sv, "0\r\n\r"sv, "0\r\nX: a\r\n"sv, "5;ext"sv}) {
    auto r = feed_in_pieces(in, {});
    EXPECT_EQ(r.status, ChunkedDecoder::Status::need_more)
        << testing::PrintToString(std::string(in));
    EXPECT_EQ(r.consumed, in.size());
  }
}

TEST(ChunkedDecoder, RefusesMalformedFraming) {
  std::string long_extension = "5;" + std::string(10'000, 'x') + "\r\nhello\r\n0\r\n\r\n";
  std::string long_trailer = "0\r\nX: " + std::string(10'000, 'a') + "\r\n\r\n";
  // clang-format off
  std::string_view cases[] = {
      "5\nhello\r\n0\r\n\r\n",     // bare LF ends the size line
      "5\r\nhello\n0\r\n\r\n",     // bare LF after the data
      "5\r\nhelloX\r\n0\r\n\r\n",  // data longer than its size
      "5\r\nhello0\r\n\r\n",       // no CRLF after the data
      "5\r\nhello\r\r\n0\r\n\r\n",
      "5\r\r\nhello\r\n0\r\n\r\n",
      "0\r\n\n",                    // bare LF ends the body
      "0\n\r\n",
      "0\r\nX: a\n\r\n",            // bare LF ends a trailer line
      "0\r\nX: a\x01\r\n\r\n",      // control byte in a trailer
      "0\r\n\x01\r\n\r\n",
      "5;a\x01\r\nhello\r\n0\r\n\r\n", // control byte in an extension
      "5;a\nb\r\nhello\r\n0\r\n\r\n",
      "\r\n",                       // no size
      ";x\r\n",
      " 5\r\n",
      "g\r\n",
      "-1\r\n",
      "0x5\r\n",
      "+5\r\n",
      "5x\r\n",
      "1000000000000000\r\n",       // 2^60: more than anyone sends, refused rather than overflowed
      "ffffffffffffffffffff\r\n",   // would overflow 64 bits
      long_extension,
      long_trailer,
  };
  // clang-format on
  for (auto in : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(in.substr(0, 40))));
    auto r = feed_in_pieces(in, {});
    EXPECT_EQ(r.status, ChunkedDecoder::Status::error);
    EXPECT_LE(r.consumed, in.size());
    // the same at every split
    for (std::size_t k = 0; k < std::min<std::size_t>(in.size(), 64); ++k)
      ASSERT_EQ(feed_in_pieces(in, {k}).status, ChunkedDecoder::Status::error) << "split at " << k;
  }
}

TEST(ChunkedDecoder, AcceptsLongButBoundedLines) {
  auto extension = "5;" + std::string(1'000, 'x') + "\r\nhello\r\n0\r\n\r\n";
  EXPECT_EQ(feed_in_pieces(extension, {}).status, ChunkedDecoder::Status::done);
  auto trailer = "0\r\nX: " + std::string(1'000, 'a') + "\r\n\r\n";
  EXPECT_EQ(feed_in_pieces(trailer, {}).status, ChunkedDecoder::Status::done);
  // The line limit is per line: many lines together may be longer.
  std::string many = "1\r\nx\r\n";
  for (int i = 0; i < 12; ++i)
    many += "1;" + std::string(1'000, 'e') + "\r\nx\r\n";
  many += "0\r\n\r\n";
  auto r = feed_in_pieces(many, {});
  EXPECT_EQ(r.status, ChunkedDecoder::Status::done);
  EXPECT_EQ(r.data_bytes, 13u);
}

TEST(AppendChunked, FramesOneChunkAndTheLastChunk) {
  std::string out = "head|";
  append_chunked(out, "hello");
  EXPECT_EQ(out, "head|5\r\nhello\r\n0\r\n\r\n");
  out.clear();
  append_chunked(out, "");
  EXPECT_EQ(out, "0\r\n\r\n");
  out.clear();
  append_chunked(out, std::string(2049, 'a'));
  EXPECT_TRUE(out.starts_with("801\r\naaa"));
  EXPECT_TRUE(out.ends_with("aaa\r\n0\r\n\r\n"));
}

TEST(AppendChunked, OutputDecodesBack) {
  for (std::size_t size : {0u, 1u, 5u, 15u, 16u, 255u, 256u, 2049u, 4096u, 70'000u}) {
    SCOPED_TRACE(size);
    std::string data(size, 'd');
    if (size >= 5)
      data.replace(0, 5, "0\r\n\r\n"); // data that looks like the end must not end the body
    std::string out;
    append_chunked(out, data);
    auto r = feed_in_pieces(out + std::string(after), {});
    EXPECT_EQ(r.status, ChunkedDecoder::Status::done);
    EXPECT_EQ(r.consumed, out.size());
    EXPECT_EQ(r.data_bytes, size);
  }
}

} // namespace
} // namespace http
