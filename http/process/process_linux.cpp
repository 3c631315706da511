// Taking over a Linux process: SIGTERM and SIGINT end it, SIGPIPE does not, missing standard
// streams are opened on /dev/null, the local time zone is loaded, the descriptor limit is raised,
// and glibc's allocator gives large blocks back.
#include "http/process/process.hpp"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fstream>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace http {
namespace {

// The process has no shutdown of its own: SIGTERM and SIGINT end it at once, with status 0, and
// open connections are dropped. A handler (rather than the default action) makes this hold when
// the process runs as PID 1 in a container, where the kernel ignores signals left at default.
extern "C" void end_process(int) {
  ::_exit(0);
}

// Each connection holds a descriptor. A shell starts a program with a soft limit of 1,024 and a
// much higher hard limit: the soft one would stop the server near a thousand connections, where
// the system allows many more. Any process may raise its soft limit up to its hard limit.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return;
  rlim_t wanted = limit.rlim_max;
  if (wanted == RLIM_INFINITY) {
    // An unlimited hard limit still leaves the soft one finite: Linux refuses any limit above
    // fs.nr_open, the most descriptors a process can have (1,048,576 unless configured), and so
    // never gives an unlimited hard one; a system that does gets that many, or keeps its limit
    // if it refuses them.
    wanted = 1 << 20;
    std::ifstream nr_open("/proc/sys/fs/nr_open");
    if (unsigned long most = 0; nr_open >> most && most > 0)
      wanted = most;
  }
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    limit.rlim_cur = wanted;
    ::setrlimit(RLIMIT_NOFILE, &limit); // if refused, the limit stays as it was
  }
}

} // namespace

void take_over_process() {
  struct sigaction action {};
  action.sa_handler = end_process;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);

  std::signal(SIGPIPE, SIG_IGN);

  // Otherwise the first socket would take the number of a missing stream, and request log
  // lines would go to a client.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd >= 0 && null_fd != fd) {
        ::dup2(null_fd, fd);
        ::close(null_fd);
      }
    }
  }

  // The C library reads the local time zone (/etc/localtime, or the file TZ names) with the first
  // local time it converts, and only then: were that the first log line, written while the
  // process is out of descriptors (an accept error), the read would fail and every later line
  // would be stamped in UTC. Read now, while descriptors are free.
  ::tzset();

  raise_descriptor_limit();

#if defined(__GLIBC__)
  // A block of more than 64 KiB (only a large request needs one) is mapped on its own and
  // unmapped when freed, so the memory goes back to the system at once. Left to itself, glibc
  // raises this threshold to the size of each large block freed, and later blocks that size
  // come from the heap, which keeps them for good.
  ::mallopt(M_MMAP_THRESHOLD, 64 * 1024);
#endif
}

} // namespace http
