#include "http/server.hpp"

#include <csignal>
#include <string>

#include "http/listener.hpp"
#include "http/workers.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace http {
namespace {

#ifdef _WIN32
// The process has no shutdown of its own: Ctrl+C, Ctrl+Break and closing the console window end
// it at once, with status 0, and open connections are dropped. TerminateProcess, like _exit,
// runs nothing on the way out (no atexit functions, no DLL detach code while the other threads
// are stopped wherever they were). Installed before main runs, so that it covers start-up too.
BOOL WINAPI end_process(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT)
    ::TerminateProcess(::GetCurrentProcess(), 0);
  return FALSE;
}

const bool termination_handled = ::SetConsoleCtrlHandler(end_process, TRUE);
#else
// The process has no shutdown of its own: SIGTERM and SIGINT end it at once, with status 0, and
// open connections are dropped. A handler (rather than the default action) makes this hold when
// the process runs as PID 1 in a container, where the kernel ignores signals left at default.
// Installed before main runs, so that it covers start-up too.
extern "C" void end_process(int) {
  ::_exit(0);
}

const bool termination_handled = [] {
  struct sigaction action {};
  action.sa_handler = end_process;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  return true;
}();
#endif

} // namespace

std::string short_duration(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms < 1000)
    return std::to_string(ms) + "ms";
  std::string s = std::to_string(ms / 1000);
  if (auto frac = ms % 1000) {
    auto digits = std::to_string(1000 + frac).substr(1);
    while (digits.back() == '0')
      digits.pop_back();
    s += "." + digits;
  }
  return s + "s";
}

std::error_code listen_and_serve(std::string_view address, const Router *router,
                                 std::string *what) {
  std::string failure;
  asio::io_context context(1); // the listener's (on Windows, also the first worker's)
  Acceptor acceptor(context);
  auto ec = open_listener(acceptor, address, failure);
  if (!ec)
    ec = serve(acceptor, router ? *router : default_router(), failure);
  if (what)
    *what = failure;
  return ec;
}

} // namespace http
