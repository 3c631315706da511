// The standard streams on Linux: one write(2) per try, a terminal takes the bytes as they are, and
// the standard output's lock is glibc's adaptive mutex.
#include "http/process/console_platform.hpp"

#include <mutex>

#include <pthread.h>
#include <unistd.h>

namespace http {

long write_once(int fd, std::string_view bytes) {
  return ::write(fd, bytes.data(), bytes.size());
}

bool write_to_console(int, std::string_view) {
  return false;
}

// Every thread writes a line per request, and a line's write is short, so a thread that finds the
// lock taken spins briefly before it sleeps (glibc's adaptive mutex): sleeping and waking would
// cost two system calls per collision.
#if defined(PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP)
namespace {
pthread_mutex_t stdout_mutex = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
} // namespace

void StdoutLock::lock() {
  pthread_mutex_lock(&stdout_mutex);
}
void StdoutLock::unlock() {
  pthread_mutex_unlock(&stdout_mutex);
}
#else
namespace {
std::mutex stdout_mutex;
} // namespace

void StdoutLock::lock() {
  stdout_mutex.lock();
}
void StdoutLock::unlock() {
  stdout_mutex.unlock();
}
#endif

} // namespace http
