// The standard streams on Linux (console_linux.hpp tells what keeps each line whole).
#include "http/process/console_linux.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "http/process/console.hpp"

namespace http {
namespace {

// The longest write `fd` keeps whole by itself, from what it is (see LineOutput).
std::size_t whole_write_limit(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return 0;
  if (S_ISREG(st.st_mode))
    return LineOutput::any_size;
  if (S_ISFIFO(st.st_mode))
    return PIPE_BUF;
  if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3)) // /dev/null
    return LineOutput::any_size;
  // A non-blocking terminal takes what fits, and returns: the rest of the line would follow in
  // another write, after other lines.
  if (S_ISCHR(st.st_mode) && ::isatty(fd) != 0)
    return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0 ? 0 : LineOutput::any_size;
  return 0;
}

// Waits until `fd` has room for a write (or has failed, which the write then finds).
bool wait_for_room(int fd) {
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    if (::poll(&p, 1, -1) >= 0)
      return true;
    if (errno != EINTR)
      return false;
  }
}

// After a write that took nothing: whether to try again, as after an interrupted write, or once
// a descriptor that had no room (non-blocking) has some.
bool write_again(int fd, ssize_t n) {
  if (n >= 0)
    return false;
  return errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for_room(fd));
}

// Writes `bytes` to their end: how many the descriptor took, fewer than all only when it failed.
std::size_t write_to_end(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0)
      done += static_cast<std::size_t>(n);
    else if (!write_again(fd, n))
      break;
  }
  return done;
}

} // namespace

LineOutput::LineOutput(int fd)
    : fd_(fd),
      slot_count_(std::clamp(static_cast<int>(::sysconf(_SC_NPROCESSORS_CONF)), 1, max_slots)),
      whole_up_to_(whole_write_limit(fd)) {}

std::size_t LineOutput::whole_up_to() const {
  return whole_up_to_.load(std::memory_order_relaxed);
}

void LineOutput::write(std::string_view line) {
  if (line.empty())
    return;
  if (line.size() > whole_up_to() || !write_unlocked(line))
    write_locked(line, false);
}

// The writer counts itself in, then looks for a writer under the lock; a writer taking the lock
// first says so, then waits for the count of every slot to fall to zero. Both steps of each are
// sequentially consistent, so at least one of the two sees the other: no line without the lock
// is written while a locked one is. Returns false, having written nothing, when the line must go
// under the lock after all.
bool LineOutput::write_unlocked(std::string_view line) {
  int cpu = ::sched_getcpu();
  Slot &slot = slots_[cpu > 0 ? cpu % slot_count_ : 0];
  slot.writers.fetch_add(1, std::memory_order_seq_cst);
  if (locked_writer_.load(std::memory_order_seq_cst) || line.size() > whole_up_to()) {
    leave(slot);
    return false;
  }
  ssize_t n = 0;
  do
    n = ::write(fd_, line.data(), line.size());
  while (write_again(fd_, n));
  leave(slot);
  // A part only: the descriptor did not keep the line whole after all. The rest goes under the
  // lock, which the descriptor's lines take from now on.
  if (n > 0 && static_cast<std::size_t>(n) < line.size())
    write_locked(line.substr(static_cast<std::size_t>(n)), true);
  return true;
}

void LineOutput::leave(Slot &slot) {
  if (slot.writers.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
      locked_writer_.load(std::memory_order_seq_cst))
    slot.writers.notify_all();
}

void LineOutput::wait_for_unlocked_writers() {
  locked_writer_.store(true, std::memory_order_seq_cst);
  for (int i = 0; i < slot_count_; ++i)
    for (int n = 0; (n = slots_[i].writers.load(std::memory_order_seq_cst)) != 0;)
      slots_[i].writers.wait(n, std::memory_order_seq_cst);
}

// `continued`: `line` is the rest of one that a write without the lock took only part of.
void LineOutput::write_locked(std::string_view line, bool continued) {
  pthread_mutex_lock(&mutex_);
  wait_for_unlocked_writers();
  if (continued) {
    whole_up_to_.store(0, std::memory_order_relaxed);
    cut_ = write_to_end(fd_, line) < line.size();
  } else if (!cut_ || write_to_end(fd_, "\n") == 1) {
    std::size_t done = write_to_end(fd_, line);
    cut_ = done > 0 && done < line.size();
  }
  if (cut_)
    whole_up_to_.store(0, std::memory_order_relaxed);
  locked_writer_.store(false, std::memory_order_seq_cst);
  pthread_mutex_unlock(&mutex_);
}

void write_stdout(std::string_view bytes) {
  static LineOutput output(STDOUT_FILENO);
  output.write(bytes);
}

void write_stderr(std::string_view bytes) {
  static LineOutput output(STDERR_FILENO);
  output.write(bytes);
}

} // namespace http
