// The budget of the bytes a thread's connections hold between reads and writes: unfinished
// request heads, replies the socket has not taken, and the replies being built for heads that
// came in over several reads. Without it a few dozen clients sending unfinished 1 MB heads (which
// must be accepted, with no cap on connections and no time-out) would have the process killed
// for memory, and every connection with it.
//
// The budget is a share of the memory the process may use (process/memory.hpp), split evenly
// between the threads: each thread's connections take from their thread's share only, so that
// nothing about it is shared or locked, and a connection that waits is resumed by its own
// thread.
//
// What is charged, and when a connection waits:
// - A read never waits while nothing is held: a request whose head arrives whole in one read,
//   answered with a reply the socket takes, costs the budget nothing. What such a read leaves
//   held (the start of a head, a reply the socket did not take) is charged afterwards, even past
//   the limit: per connection at most 16 KiB and one read's worth, and a reply to one read.
// - A head that goes on over further reads, once 16 KiB of it are held, needs a grant first:
//   room for the longest head (max_head_bytes and one read) and for the reply its request line
//   can make. A connection
//   whose grant does not fit stops reading: TCP's flow control holds its client, and nothing is
//   lost. Grants are given in the order the connections asked, each as soon as it fits: one that
//   does not fit yet (a long request line's) lets smaller ones behind it go on, since what it
//   waits for may be a reply whose client never reads it.
// - Once the head is answered, the connection is charged what it still holds (the reply the
//   socket has not taken) and gives back the rest; waiting connections then go on in order.
// - The budget cannot wedge: when every byte charged belongs to connections that are waiting
//   for a grant, nobody else will give any back, so the first of them is granted anyway. A
//   connection with a grant never waits for the budget again before its head is answered.
#pragma once

#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <deque>

namespace http {

class ConnectionBudget {
public:
  explicit ConnectionBudget(std::size_t limit) : limit_(limit) {}

  // The calling thread's budget; its limit is the thread's share of the process's budget
  // (default_share) unless set_limit says otherwise.
  static ConnectionBudget &current();

  // What each thread may hold for its connections by default: a quarter of the memory the
  // process may use (the rest: the process itself, each thread's buffers, what reads within
  // one read's worth leave held, and the kernel's socket buffers, which a cgroup charges
  // too), over the threads that serve connections (one per usable CPU).
  static std::size_t default_share();

  std::size_t limit() const { return limit_; }
  void set_limit(std::size_t bytes) { limit_ = bytes; }
  // Bytes charged to the thread's connections now, and how many connections wait.
  std::size_t held() const { return held_; }
  std::size_t waiting() const { return queue_.size(); }

  // Called on the thread when a grant is given to a connection that waited: `bytes` more are
  // charged to it, and its task (`task`) should go on.
  using Granted = void (*)(void *owner, std::coroutine_handle<> task, std::size_t bytes);

  // A connection already charged `charged` asks for `more`: true when granted now (nobody
  // waits before it, and it fits, or nothing else is charged).
  bool ask(std::size_t charged, std::size_t more);
  // Queues a connection whose ask() failed; granted() is called once its turn has come.
  void wait(void *owner, std::coroutine_handle<> task, std::size_t charged, std::size_t more,
            Granted granted);
  // Forgets a queued connection that ends without being granted (its loop ends).
  void forget(void *owner);

  // A connection holds `bytes` more, not asked for (what one read left), or gives `bytes` back;
  // give_back lets the waiting connections whose grants fit go on, in order.
  void charge(std::size_t bytes) { held_ += bytes; }
  void give_back(std::size_t bytes);
  // give_back without letting anyone go on (a connection ended by its loop's end).
  void drop(std::size_t bytes) { held_ -= bytes; }

private:
  struct Waiting {
    void *owner = nullptr;
    std::coroutine_handle<> task;
    std::size_t charged = 0, more = 0;
    Granted granted = nullptr;
  };

  bool fits(std::size_t more) const { return held_ + more <= limit_ || held_ == waiting_held_; }
  void grant_in_order();

  std::size_t limit_;
  std::size_t held_ = 0;
  std::size_t waiting_held_ = 0; // of held_: charged to the queued connections
  std::deque<Waiting> queue_;
};

} // namespace http
