// Loaded into the server (LD_PRELOAD) by a test: makes one allocation fail, on demand, where a
// connection is being started.
//
// Which allocation: the first one that a thread makes after accept() or accept4() has handed it
// a connection and before it calls accept again, once the trigger has been pulled. That is the
// work of starting that connection (its task, handing it to another thread), and nothing else:
// a thread that accepts nothing or that allocates elsewhere is never failed. If the window
// after an accept passes without an allocation, the next accepted connection's is used.
//
// The trigger: the file named by FAIL_ONCE_TRIGGER. The first accept that finds it removes it
// (exactly one thread wins the removal) and arms its thread; when the allocation has been
// failed, the file "<trigger>.fired" appears. Nothing is failed before the test creates the
// trigger, so the server starts and answers the harness's probes normally.
//
// malloc is replaced rather than operator new: operator new allocates through it (and throws
// std::bad_alloc when it fails), and so does everything else.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" void *__libc_malloc(std::size_t size);

namespace {

std::atomic<bool> fired{false};
thread_local bool window = false; // between an accepted connection and the next accept
thread_local bool armed = false;

void accepted(int fd) {
  window = fd >= 0;
  if (!window || armed || fired.load())
    return;
  const char *trigger = std::getenv("FAIL_ONCE_TRIGGER");
  armed = trigger && ::unlink(trigger) == 0;
}

void tell_fired() {
  const char *trigger = std::getenv("FAIL_ONCE_TRIGGER");
  char path[4096];
  if (!trigger || std::strlen(trigger) + sizeof ".fired" > sizeof path)
    return;
  std::strcpy(path, trigger);
  std::strcat(path, ".fired");
  int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0)
    ::close(fd);
}

template <class F> F *next(const char *name) {
  return reinterpret_cast<F *>(::dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

int accept4(int socket, sockaddr *address, socklen_t *length, int flags) {
  static auto real = next<int(int, sockaddr *, socklen_t *, int)>("accept4");
  window = false;
  int fd = real(socket, address, length, flags);
  int saved = errno;
  accepted(fd);
  errno = saved;
  return fd;
}

int accept(int socket, sockaddr *address, socklen_t *length) {
  static auto real = next<int(int, sockaddr *, socklen_t *)>("accept");
  window = false;
  int fd = real(socket, address, length);
  int saved = errno;
  accepted(fd);
  errno = saved;
  return fd;
}

void *malloc(std::size_t size) {
  if (armed && window) {
    armed = false;
    window = false;
    fired = true;
    tell_fired();
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(size);
}

} // extern "C"
