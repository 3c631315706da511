// The one seam between the runtime and the platform. Each platform gives only primitives, in
// files of its own that the build picks: a socket (accept one, read, write, shut its sending
// side, wait until it is ready), and a thread's loop (wait for readiness or a deadline, run a
// task again after the others, wake the loop from another thread). What a socket and a loop hold
// on each platform is in native_linux.hpp (epoll) and native_windows.hpp (Asio's I/O completion
// ports); everything built on them (the accept loops, the connection and lingering tasks, the
// worker threads) is written once.
#pragma once

#ifdef _WIN32
#include "http/runtime/native_windows.hpp"
#else
#include "http/runtime/native_linux.hpp"
#endif
