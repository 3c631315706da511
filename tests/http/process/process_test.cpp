#include "http/process/process.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <csignal>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

} // namespace
} // namespace http
#endif
