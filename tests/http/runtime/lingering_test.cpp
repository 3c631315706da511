#include "http/runtime/lingering.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace http {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Entry {
  Entry(std::string name, Clock::time_point until) : name(std::move(name)), until(until) {}
  bool open() const noexcept { return is_open; }

  std::string name;
  Clock::time_point until;
  bool is_open = true;
};

// The queue closes what is due and always knows its next deadline; an entry that closed early
// stays in place until it reaches the front.
TEST(LingerQueue, ClosesWhatIsDueAndLetsGoOfClosedOnesFromTheFront) {
  LingerQueue<Entry> q(milliseconds(100));
  auto t0 = Clock::now();
  auto &a = q.push("a");
  auto &b = q.push("b");
  auto &c = q.push("c");
  EXPECT_EQ(q.open(), 3u);
  EXPECT_EQ(q.next_deadline(), a.until);
  ASSERT_LE(a.until, b.until);
  ASSERT_LE(b.until, c.until);

  std::vector<std::string> closed;
  auto close = [&](Entry &e) {
    e.is_open = false;
    q.closed();
    closed.push_back(e.name);
  };

  // b's client closed early: nothing is due yet, and b waits behind a.
  close(b);
  closed.clear();
  q.expire(t0, close);
  EXPECT_TRUE(closed.empty());
  EXPECT_EQ(q.next_deadline(), a.until);
  EXPECT_EQ(q.open(), 2u);

  // a is due: closed, and it leaves, and b (closed) with it; c is next.
  q.expire(a.until, close);
  EXPECT_EQ(closed, std::vector<std::string>{"a"});
  EXPECT_EQ(q.next_deadline(), c.until);
  EXPECT_EQ(q.open(), 1u);

  q.expire(c.until + milliseconds(1), close);
  EXPECT_EQ(closed, (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.open(), 0u);
  EXPECT_EQ(q.next_deadline(), Clock::time_point::max());
}

// Dropping input: everything that has arrived, or a turn's share when more keeps coming; the end
// of input and an error both end it.
TEST(DropInput, DropsUpToATurnsShare) {
  struct Row {
    const char *what;
    std::size_t available; // bytes there before the socket would block
    std::error_code then;  // what the read after them says
    Dropped expected;
    std::size_t expected_read;
  };
  const auto nothing_there = std::make_error_code(std::errc::operation_would_block);
  const auto reset = std::make_error_code(std::errc::connection_reset);
  const Row rows[] = {
      {"nothing there", 0, nothing_there, Dropped::all, 0},
      {"some, then nothing", 5000, nothing_there, Dropped::all, 5000},
      {"some, then the end", 5000, end_of_input(), Dropped::end, 5000},
      {"some, then a reset", 5000, reset, Dropped::end, 5000},
      {"more than a share", 10 * turn_share, nothing_there, Dropped::share, turn_share},
  };
  for (const auto &row : rows) {
    std::size_t left = row.available, read = 0;
    char buffer[drop_buffer_size];
    auto dropped =
        drop_input(buffer, [&](char *, std::size_t size, std::error_code &ec) -> std::size_t {
          if (left == 0) {
            ec = row.then;
            return 0;
          }
          auto n = std::min(size, left);
          left -= n;
          read += n;
          return n;
        });
    EXPECT_EQ(dropped, row.expected) << row.what;
    EXPECT_EQ(read, row.expected_read) << row.what;
  }
}

} // namespace
} // namespace http
