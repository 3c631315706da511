// Taking over a Windows process: the console's Ctrl+C, Ctrl+Break and close end it, and standard
// output and error carry bytes as they are.
#include "http/process/process.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace http {
namespace {

// The process has no shutdown of its own: Ctrl+C, Ctrl+Break and closing the console window end
// it at once, with status 0, and open connections are dropped. TerminateProcess, like _exit,
// runs nothing on the way out (no atexit functions, no DLL detach code while the other threads
// are stopped wherever they were).
BOOL WINAPI end_process(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT)
    ::TerminateProcess(::GetCurrentProcess(), 0);
  return FALSE;
}

} // namespace

void take_over_process() {
  ::SetConsoleCtrlHandler(end_process, TRUE);
  // In text mode the C runtime would turn each line feed into CR LF and split a line into
  // several writes.
  ::_setmode(1, _O_BINARY);
  ::_setmode(2, _O_BINARY);
}

} // namespace http
