// Starts the real path-echo program and talks raw bytes to it over TCP.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/requests.hpp"
#include "tests/support/texts.hpp"

namespace e2e {

using namespace std::chrono_literals;

struct ServerOptions {
  // Where standard output goes: a file the test reads back (the default), or a pipe whose
  // reading end the test controls.
  bool stdout_to_pipe = false;
  bool stdout_discarded = false; // to /dev/null: for floods of requests whose log is not read
  // The server's descriptor limit (RLIMIT_NOFILE): soft, and hard when that differs (as from a
  // shell: 1,024 soft, far more hard).
  std::optional<unsigned long> max_open_files;
  std::optional<unsigned long> max_open_files_hard;
  std::vector<int> cpus;  // when not empty, the only CPUs the server may run on (its affinity)
  bool wait_ready = true; // return only once port 8080 accepts
  // Run as PID 1 of a new PID namespace, as in a container (needs root and unshare(1)).
  bool as_pid1 = false;
  std::vector<std::string> env; // "NAME=value" entries added to the server's environment
};

// The command that starts the program under test: PATH_ECHO_CMD, split on blanks, when set (a
// program with arguments, such as "wine /path/path-echo.exe"); else PATH_ECHO_BIN; else the
// build's own binary.
std::vector<std::string> server_command();

// True when the program under test is a Windows build (a .exe, run through Wine): for the cases
// that only a POSIX system can show, which then skip.
bool windows_program();

// Every CPU the machine has online, whatever this process's own affinity (taskset): what a test
// gives the server (ServerOptions::cpus) when its case needs several CPUs, so that its verdict is
// the same under `taskset -c 0` as on the whole machine.
std::vector<int> machine_cpus();

// How many CPUs a server whose affinity holds `cpus` of them may use: that many, capped by the CPU
// quota of the cgroups it shares with this process, counted from the files as the server counts
// them (http/process/cpus.hpp).
unsigned usable_on(std::size_t cpus);

// What /proc shows of processes and their connections (of a native program; a Windows program's
// sockets live in Wine's own server process: see Server).
namespace proc {
struct TcpSocket {
  unsigned local_port = 0, remote_port = 0;
  int state = 0;           // as the kernel numbers them: 1 ESTABLISHED, 8 CLOSE-WAIT, 10 LISTEN...
  unsigned long inode = 0; // 0 once no descriptor refers to it
};
// Every TCP socket of this network namespace, IPv4 and IPv6.
std::vector<TcpSocket> tcp_sockets();
// The socket descriptors a process holds: socket inode -> descriptor number.
std::map<unsigned long, int> socket_fds(int pid);
// The same, of its TCP sockets only (IPv4 and IPv6, in any state, in the kernel's tables or not).
std::map<unsigned long, int> tcp_socket_fds(int pid);
// How many descriptors a process holds.
int fd_count(int pid);
// The CPUs a process may run on (its affinity mask); 0: this process.
std::vector<int> affinity(int pid);
// The descriptors registered in each epoll set the process holds (from /proc/PID/fdinfo).
std::vector<std::vector<int>> epoll_sets(int pid);
const char *state_name(int state);
// A process's resident memory (VmRSS), in KiB; -1 if it cannot be read.
long rss_kib(int pid);
// The same once it has settled: two readings in a row, 100 ms apart, that agree (5 s at most).
long settled_rss_kib(int pid);
} // namespace proc

// The open-file limit of this process (RLIMIT_NOFILE) raised to allow `want` descriptors, for as
// long as it lives; ok() is false when the hard limit is below that. A server started meanwhile
// inherits it unless its ServerOptions set another.
class FileLimit {
public:
  explicit FileLimit(unsigned long want);
  ~FileLimit();
  FileLimit(const FileLimit &) = delete;
  FileLimit &operator=(const FileLimit &) = delete;
  bool ok() const { return ok_; }
  unsigned long hard() const { return hard_; }

private:
  unsigned long soft_ = 0, hard_ = 0; // as they were
  bool ok_ = false;
};

// The program under test, started on construction (and once port 8080 answers) and ended on
// destruction. Its standard output and standard error are kept in files.
//
// Nothing is left behind: on destruction, unless the process has ended, the test fails if the
// server does not drop back, within a bounded time, to no connection and to the descriptors it
// held once it listened (tests that share a server check this after each test). A connection
// stuck in CLOSE-WAIT, a descriptor lost on a reset: both show here whatever the test was
// about. For a Windows program run by Wine, the descriptors are the Wine process's and the
// connections are the TCP sockets that Wine's server holds for it (see windows_baseline()).
class Server {
public:
  explicit Server(ServerOptions options = {});
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  int pid() const { return signal_pid_; } // the server process itself
  std::string out() const;                // everything on standard output so far
  std::string err() const;                // everything on standard error so far
  // Waits until standard output holds at least `bytes` bytes.
  std::string wait_out(std::size_t bytes, std::chrono::milliseconds timeout = 5s) const;
  // Waits until standard error contains `text`.
  bool wait_err(std::string_view text, std::chrono::milliseconds timeout = 5s) const;

  // Sends a signal and waits for the process to end; returns its wait status, or nullopt if it
  // did not end in time.
  std::optional<int> stop(int signal, std::chrono::milliseconds timeout = 5s);
  // Waits for the process to end by itself.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  int stdout_pipe() const { return stdout_pipe_; } // reading end, with stdout_to_pipe
  void close_stdout_pipe();

  // Waits until the server holds no connection and no more descriptors than once it listened;
  // "" then, else what it still holds (each connection's state). "" also when the process has
  // ended or cannot be inspected (Wine's server not found).
  std::string leftovers(std::chrono::milliseconds timeout = 10s) const;
  // The server's descriptors of accepted connections, by socket inode; for a Windows program,
  // Wine's server's, with the sockets made ready for the next accepts among them.
  std::map<unsigned long, int> connection_fds() const;

private:
  void wait_ready();
  // Fails unless the process listening on port 8080 is this server.
  void confirm_listening();
  // Sends a request (may be "") on a connection of its own, ends its side and waits for the
  // server to close.
  static void probe(std::string_view request);
  // The counts of a Windows program once it listened, from what Wine shows of it.
  void windows_baseline();
  // How many of these sockets the kernel lists as connections (in any state but closed).
  static int connected(const std::map<unsigned long, int> &conns);
  void end_process();
  // The process's wait status once it has ended (and then nothing of it is left), else nullopt.
  std::optional<int> reap();

  int pid_ = -1;
  int pgid_ = -1;       // the process group the server runs in, and whatever it started
  int signal_pid_ = -1; // the server itself: pid_, or its child when started through unshare
  int stdout_pipe_ = -1;
  bool listened_ = false; // port 8080 answered
  std::string dir_;
  int program_pid_ = -1;     // whose descriptors are counted: signal_pid_, or the Wine process
  int wine_server_pid_ = -1; // the Wine server holding a Windows program's sockets
  std::set<unsigned long> wine_earlier_sockets_; // what Wine's servers held before it started
  int baseline_fds_ = -1;    // descriptors other than connections once it listened; -1: not known
  int baseline_sockets_ = 0; // connection sockets once it listened (on Windows, those for accepts)
};

struct Response {
  std::string status_line; // without CRLF
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body; // decoded from chunked framing where it was used
  std::string raw;  // the exact bytes received for this response

  int status() const;
  // Value of the first field with this name (exact case), if any.
  std::optional<std::string> field(std::string_view name) const;
  // The field names in order.
  std::vector<std::string> names() const;
};

class Client {
public:
  explicit Client(const char *host = "127.0.0.1", unsigned short port = 8080);
  ~Client();
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  void send(std::string_view bytes);
  // Shuts the sending side: the server sees end of input.
  void shutdown_send();
  // Closes with a reset (RST) instead of an orderly end (FIN).
  void reset();
  // Reads one response, strictly (tests/support/responses.hpp): bytes that break HTTP/1.x
  // framing throw, and so does a response that has not arrived whole in time. `head_request`
  // for responses to HEAD (no body whatever the fields say).
  Response read_response(bool head_request = false, std::chrono::milliseconds timeout = 5s);
  // Reads until the server closes the connection; returns the bytes read.
  std::string read_until_close(std::chrono::milliseconds timeout = 5s);
  // True when the server has closed the connection (end of input, with nothing left unread) within
  // the timeout; false if the connection is still open then.
  bool closed(std::chrono::milliseconds timeout = 1s);
  // True if nothing arrives within the timeout (and the connection is still open).
  bool silent(std::chrono::milliseconds timeout = 200ms);
  // Waits for bytes and returns those of the first single read (they stay buffered for
  // read_response): what the server sent in one go.
  std::string receive_once(std::chrono::milliseconds timeout = 5s);
  int fd() const { return fd_; }
  unsigned short local_port() const;
  // The error that ended reading (ECONNRESET for a reset by the server), 0 if none.
  int read_error() const { return read_error_; }

private:
  bool fill(std::chrono::steady_clock::time_point deadline); // reads more into buffer_
  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
  int read_error_ = 0;
};

// `raw` with the value of its Date field replaced by "<date>" when it has the IMF-fixdate form
// ("Sun, 06 Nov 1994 08:49:37 GMT"); a Date of any other form is left for the comparison to show.
std::string mask_date(const std::string &raw);

// One server for all the tests of a suite, for tests that need no fresh process. What each test
// made the server log is read back with log(). A server that cannot start fails every test of
// the suite, with the reason.
class SharedServer : public ::testing::Test {
protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override; // nothing of this test left behind

  static Server &server() { return *server_; }
  // Standard output since the test began (or since the last call): every line logged for the
  // requests answered so far, and nothing else. A marker request on a fresh connection is logged
  // behind them and cut off, so this needs no sleep even to show that nothing was logged.
  std::string log();

private:
  static Server *server_;
  static std::string start_failure_; // why server_ is null
  std::size_t mark_ = 0;
};

// The reply text for a request path, and its request log line.
using support::log_line;
using support::reply;

// The bytes of the 200 response carrying reply(path) with a Content-Length, its Date masked.
// `fields` are further field lines (each ended by CRLF) after Content-Type.
std::string echoed(std::string_view path, std::string_view fields = "",
                   std::string_view version = "HTTP/1.1",
                   std::string_view type = "text/plain; charset=utf-8");

// The head of a response (through the empty line), its Date masked.
std::string masked_head(const Response &r);

// One request and its response on a fresh connection.
Response fetch(std::string_view request, bool head_request = false);

// Requests: "GET <target> HTTP/1.1" with a Host field, and the rest of tests/support.
using support::get;

} // namespace e2e
