#include "http/process/process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace http {
namespace {

// Linking the libraries changes nothing about a process: a test binary killed by SIGTERM
// dies of it instead of reporting success.
TEST(Process, LinkingLeavesTheSignalsAlone) {
  for (int sig : {SIGTERM, SIGINT, SIGPIPE}) {
    struct sigaction current {};
    ASSERT_EQ(::sigaction(sig, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_DFL) << "signal " << sig;
  }
}

// The program's set-up, in a child: started without standard output, it gets /dev/null there;
// SIGPIPE is ignored; SIGTERM and SIGINT end it with status 0.
TEST(Process, TakeOverEndsOnSigtermAndSigintWithStatusZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(STDOUT_FILENO);
      take_over_process();
      struct sigaction pipe {};
      ::sigaction(SIGPIPE, nullptr, &pipe);
      if (::fcntl(STDOUT_FILENO, F_GETFD) == -1 || pipe.sa_handler != SIG_IGN)
        ::_exit(3);
      ::raise(sig);
      ::_exit(4); // not reached when the signal ends the process
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << sig << " killed the child instead";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "signal " << sig;
  }
}

// Started with a soft descriptor limit below its hard one (as from a shell), the set-up raises the
// soft limit to the hard one.
TEST(Process, TakeOverRaisesTheSoftDescriptorLimitToTheHardOne) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 128)
    GTEST_SKIP() << "the hard descriptor limit is " << own.rlim_max;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit started{64, 128};
    if (::setrlimit(RLIMIT_NOFILE, &started) != 0)
      ::_exit(3);
    take_over_process();
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    ::_exit(now.rlim_cur == 128 && now.rlim_max == 128 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: could not set the limits to start with; 4: not raised";
}

// With glibc, a block above 64 KiB is mapped on its own, and so given back to the system when it
// is freed, however large the blocks freed before it were. (Left to itself, glibc would keep
// blocks up to the size of the largest one freed in the heap, and the heap keeps what it has.)
TEST(Process, TakeOverGivesLargeBlocksBackWhenFreed) {
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "only glibc's own allocator has this setting";
#else
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    take_over_process();
    // On a thread of its own, which gets an arena of its own: the heap this process inherited
    // may have room that would serve the blocks whatever the setting.
    bool mapped = false;
    std::thread([&] {
      char *volatile large = static_cast<char *>(std::malloc(8 << 20));
      large[0] = 1;
      std::free(large);
      char *volatile next = static_cast<char *>(std::malloc(256 << 10));
      next[0] = 1;
      mapped = ::mallinfo2().hblkhd >= (256 << 10);
      std::free(next);
    }).join();
    ::_exit(mapped ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a 256 KiB block came from the heap";
#endif
}

} // namespace
} // namespace http
