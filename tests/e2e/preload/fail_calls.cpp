// Loaded into the server (LD_PRELOAD) by a test: makes a system call fail from its Nth use on,
// as a system short of descriptors, memory or threads would.
//
// FAIL_CALL=<call>:<n>, where <call> is one of
//   epoll_create1   fails with EMFILE
//   eventfd         fails with EMFILE
//   epoll_ctl       an EPOLL_CTL_ADD of an eventfd (a loop's wake-up) fails with ENOMEM
//   pthread_create  fails with EAGAIN
// and <n> counts the calls of that kind since the process started: the nth and every later one
// fail.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Whether this use of `call` must fail; counts it.
bool fails(const char *call) {
  static std::atomic<int> uses{0};
  const char *rule = std::getenv("FAIL_CALL");
  auto length = std::strlen(call);
  if (!rule || std::strncmp(rule, call, length) != 0 || rule[length] != ':')
    return false;
  return ++uses >= std::atoi(rule + length + 1);
}

bool is_eventfd(int fd) {
  char link[64], target[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  auto n = ::readlink(link, target, sizeof target - 1);
  return n > 0 && std::strncmp(target, "anon_inode:[eventfd]", static_cast<std::size_t>(n)) == 0;
}

template <class F> F *next(const char *name) {
  return reinterpret_cast<F *>(::dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

int epoll_create1(int flags) {
  static auto real = next<int(int)>("epoll_create1");
  if (fails("epoll_create1")) {
    errno = EMFILE;
    return -1;
  }
  return real(flags);
}

int eventfd(unsigned initial, int flags) {
  static auto real = next<int(unsigned, int)>("eventfd");
  if (fails("eventfd")) {
    errno = EMFILE;
    return -1;
  }
  return real(initial, flags);
}

int epoll_ctl(int epfd, int op, int fd, epoll_event *event) {
  static auto real = next<int(int, int, int, epoll_event *)>("epoll_ctl");
  if (op == EPOLL_CTL_ADD && is_eventfd(fd) && fails("epoll_ctl")) {
    errno = ENOMEM;
    return -1;
  }
  return real(epfd, op, fd, event);
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                   void *arg) {
  static auto real =
      next<int(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *)>("pthread_create");
  if (fails("pthread_create"))
    return EAGAIN;
  return real(thread, attr, start, arg);
}

} // extern "C"
