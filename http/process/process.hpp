// What the program does to its own process, once, at the top of main. Nothing in the libraries
// changes process state on its own: a test binary that links them keeps the defaults.
#pragma once

namespace http {

// Sets up the process as the server needs it, before anything is written or opened:
// - SIGTERM and SIGINT (on Windows Ctrl+C, Ctrl+Break and closing the console) end the process
//   at once with status 0, also as PID 1 in a container;
// - a client that closes its connection, or a standard output whose reader has gone, does not
//   end the process (SIGPIPE is ignored: the write fails instead);
// - a standard stream the process was started without is opened on /dev/null, so that no
//   socket takes its number; on Windows, standard output and error carry bytes as they are;
// - on Linux, the local time zone that log lines are stamped in is loaded (the C library reads
//   it once only: read during a shortage of descriptors, it would be UTC for good);
// - the soft limit on open descriptors (RLIMIT_NOFILE), and so on connections, is raised to the
//   hard limit (when that is unlimited, to the most the system allows a process); if it cannot
//   be, it stays as it was.
// - with glibc, memory blocks above 64 KiB are mapped on their own and given back to the
//   system when freed, so what a large request took does not stay with the process.
void take_over_process();

} // namespace http
