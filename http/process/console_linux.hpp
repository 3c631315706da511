// The standard streams on Linux: lines from any number of threads at once, each whole, with no
// lock of the process's own wherever the kernel keeps a write whole by itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <limits>
#include <string_view>

#include <pthread.h>

namespace http {

// A descriptor that threads write lines to: each line reaches it whole (in one write wherever the
// descriptor takes it at once), never mixed with another line, in the order the writes reach it.
//
// What keeps a line whole depends on what the descriptor is, which is looked at once, when the
// object is made (fstat), and kept:
//   - a regular file: any write is whole (POSIX; Linux holds the file's lock for the whole write,
//     and its position lock when it has no O_APPEND);
//   - a terminal: any write is whole (the terminal's write lock is held for all of it), unless
//     it is non-blocking: then it takes what fits and returns;
//   - /dev/null: takes every write whole, and keeps nothing;
//   - a pipe: a write of up to PIPE_BUF bytes is whole, a longer one may be taken in pieces
//     (as the reader makes room) between which another writer's bytes can land;
//   - a socket (a stream socket such as the journal's, or TCP): no size is promised; a Unix
//     stream socket cuts a write into buffers of at most half its send buffer, TCP lets another
//     writer in while it waits for room;
//   - anything else (another character device, a block device): nothing is promised.
// A line the descriptor keeps whole is written with no lock: its writer counts itself in on its
// CPU's own cache line and reads a flag that says whether a locked line is being written. A
// longer one is written under the output's lock, and while it is being written the lines the
// descriptor would keep whole wait too, since one of them could land between two of its pieces.
//
// A descriptor that takes only part of a line gets the rest after it: a non-blocking one that has
// no room is waited on (poll) until it has. A line the descriptor will not take the rest of (a
// full disk, a file size limit, a reader gone) is left cut, and the next line starts with the line
// feed that ends it, so that no line is joined onto another. Nothing reports a failed write: the
// process has nowhere to report it.
//
// Once a descriptor has cut a line, or split one it was trusted to keep whole (a terminal turned
// non-blocking by another program that shares it, a file that filled up), every line goes under
// the lock from then on. The lines other threads were writing without the lock at that moment can
// still land after the part it took: it broke what it promised. (A file takes part of a write only
// when full or at its size limit, where the other writes fail too.)
class LineOutput {
public:
  explicit LineOutput(int fd);
  ~LineOutput() = default;
  LineOutput(const LineOutput &) = delete;
  LineOutput &operator=(const LineOutput &) = delete;
  LineOutput(LineOutput &&) = delete;
  LineOutput &operator=(LineOutput &&) = delete;

  void write(std::string_view line);

  // The longest line written with no lock: `any_size` for a file, a terminal or /dev/null,
  // PIPE_BUF for a pipe, 0 for the rest (and for every descriptor once it has cut a line).
  std::size_t whole_up_to() const;
  static constexpr std::size_t any_size = std::numeric_limits<std::size_t>::max();

private:
  // The writers of lines without a lock on one group of CPUs. A thread counts itself in the slot
  // of the CPU it runs on, so threads on different CPUs touch different cache lines.
  struct alignas(64) Slot {
    std::atomic<int> writers{0};
  };

  bool write_unlocked(std::string_view line);
  void write_locked(std::string_view line, bool continued);
  void wait_for_unlocked_writers();
  void leave(Slot &slot);

  static constexpr int max_slots = 64; // CPUs past it share slots

  const int fd_;
  int slot_count_;
  Slot slots_[max_slots];
  // Read by every write, written only under the lock: on their own cache line.
  alignas(64) std::atomic<std::size_t> whole_up_to_;
  std::atomic<bool> locked_writer_{false}; // a writer holds the lock
  // Most locked lines are short, so a thread that finds the lock taken spins briefly before it
  // sleeps (glibc's adaptive mutex): sleeping and waking would cost two system calls.
#if defined(PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP)
  alignas(64) pthread_mutex_t mutex_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
#else
  alignas(64) pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
#endif
  bool cut_ = false; // the last line is not ended (under the lock)
};

} // namespace http
