// Soak: about a million requests to a running path-echo over mixed connection patterns, every
// response checked byte for byte, then the server's standard output checked line by line, with
// the server's resident memory and descriptors sampled every 100,000 requests. Run by run.sh, which
// starts and stops the server:
//   soak <server pid> <server's standard output file> [requests]
// Exit status 0 only with zero errors, every log line whole, no growth of memory after the
// first 100,000 requests, and no more descriptors at the end than at the start.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int workers = 4;
constexpr int round_size = 250;  // requests per round of the patterns, see Worker::round
constexpr auto deadline = 15min; // the run stops by itself, whatever happens

std::atomic<long> done{0}, errors{0};
std::atomic<int> finished{0}; // workers that are through
std::atomic<bool> stop{false};
std::mutex report_lock;

void fail(const std::string &what) {
  if (errors.fetch_add(1) < 10) {
    std::lock_guard lock(report_lock);
    std::fprintf(stderr, "soak: %s\n", what.c_str());
  }
}

// How many descriptors the server holds.
long fd_count(int pid) {
  long n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

long rss_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:"))
      return std::stol(line.substr(6));
  return -1;
}

// One TCP connection with a read buffer; every call fails (returns false) rather than blocking
// for more than 10 s.
class Conn {
public:
  Conn() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8080);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    if (!ok_)
      fail("connect failed");
  }
  ~Conn() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  bool ok() const { return ok_; }
  void shutdown_send() { ::shutdown(fd_, SHUT_WR); }
  // Ends with a reset (RST) rather than an orderly end (FIN).
  void reset() {
    linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd_);
    fd_ = -1;
  }

  bool send(std::string_view s) {
    while (ok_ && !s.empty()) {
      auto n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0)
        return ok_ = false, fail("send failed"), false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok_;
  }

  // Reads one response; `bodiless` for HEAD. Checks the framing as it goes.
  bool read(std::string &head, std::string &body, bool bodiless = false) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill())
        return fail("no complete head: " + buf_.substr(0, 200)), false;
    head = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    body.clear();
    if (bodiless)
      return true;
    if (auto cl = field(head, "Content-Length"); !cl.empty()) {
      auto n = std::stoul(cl);
      while (buf_.size() < n)
        if (!fill())
          return fail("body cut short"), false;
      body = buf_.substr(0, n);
      buf_.erase(0, n);
    } else if (field(head, "Transfer-Encoding") == "chunked") {
      for (;;) {
        std::size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos)
          if (!fill())
            return fail("chunk size cut short"), false;
        auto n = std::stoul(buf_.substr(0, eol), nullptr, 16);
        while (buf_.size() < eol + 2 + n + 2)
          if (!fill())
            return fail("chunk cut short"), false;
        if (buf_.compare(eol + 2 + n, 2, "\r\n") != 0)
          return fail("chunk not ended by CRLF"), false;
        body.append(buf_, eol + 2, n);
        buf_.erase(0, eol + 2 + n + 2);
        if (n == 0)
          break;
      }
    } else { // delimited by the close
      while (fill()) {
      }
      if (!eof_)
        return fail("close-delimited body: no close"), false;
      body = std::move(buf_);
      buf_.clear();
    }
    return true;
  }

  // True when the server has closed the connection and nothing else was sent.
  bool closed() {
    while (fill()) {
    }
    return eof_ && buf_.empty();
  }

  static std::string field(std::string_view head, std::string_view name) {
    std::string key = "\r\n" + std::string(name) + ": ";
    auto at = head.find(key);
    if (at == std::string_view::npos)
      return {};
    at += key.size();
    return std::string(head.substr(at, head.find("\r\n", at) - at));
  }

private:
  bool fill() {
    if (eof_ || !ok_)
      return false;
    char tmp[65536];
    auto n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0)
      return ok_ = false, false;
    if (n == 0)
      return eof_ = true, false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  bool ok_ = false, eof_ = false;
  std::string buf_;
};

// What a request is and what its response must be.
struct Request {
  std::string wire, path; // path: decoded, as the server logs and echoes it
  bool http_1_0 = false, close = false, keep_alive = false, head = false;
};

class Worker {
public:
  explicit Worker(int id) : id_(id) {}

  void run(long rounds) {
    for (long r = 0; r < rounds && !stop; ++r)
      round();
  }

private:
  // A fresh path: /soak/<worker>/<n>, now and then with escapes or past 2,048 bytes of reply.
  Request make(const char *method, bool http_1_0, std::string_view fields, bool long_ok) {
    Request q;
    auto n = next_++;
    auto base = "/soak/" + std::to_string(id_) + "/" + std::to_string(n);
    std::string raw = base;
    q.path = base;
    if (n % 7 == 3) {
      raw += "/a%20b%2Fc";
      q.path += "/a b/c";
    } else if (long_ok && n % 50 == 11) {
      raw += "/" + std::string(2100, 'x');
      q.path = raw;
    }
    q.http_1_0 = http_1_0;
    q.head = std::string_view(method) == "HEAD";
    q.wire = std::string(method) + " " + raw +
             (http_1_0 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\nHost: soak\r\n");
    q.wire += fields;
    q.wire += "\r\n";
    q.close = fields.find("Connection: close") != std::string_view::npos;
    q.keep_alive = fields.find("Connection: keep-alive") != std::string_view::npos;
    return q;
  }

  // Reads and checks the response to `q`; false when the connection cannot go on.
  bool expect(Conn &c, const Request &q) {
    std::string head, body;
    if (!c.read(head, body, q.head))
      return false;
    auto reply = "You requested the path: " + q.path + "\n";
    bool chunked_or_closed = reply.size() > 2048;
    std::string status = q.http_1_0 ? "HTTP/1.0 200 OK\r\n" : "HTTP/1.1 200 OK\r\n";
    std::string connection = Conn::field(head, "Connection");
    std::string want_connection = q.http_1_0
                                      ? (q.keep_alive && !chunked_or_closed ? "keep-alive" : "")
                                      : (q.close ? "close" : "");
    bool good =
        head.starts_with(status) && head.find("\r\nDate: ") == status.size() - 2 &&
        Conn::field(head, "Content-Type") == "text/plain; charset=utf-8" &&
        connection == want_connection && body == (q.head ? "" : reply) &&
        (chunked_or_closed ? Conn::field(head, "Content-Length").empty()
                           : Conn::field(head, "Content-Length") == std::to_string(reply.size()));
    if (!good)
      return fail("wrong response to " + q.wire.substr(0, 80) + ": " + head.substr(0, 300)), false;
    done.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  // 250 requests: 100 one after another on a kept connection, 100 pipelined 50 at a time (every
  // tenth a POST with a body to drop), 20 on connections of their own (half saying close, every
  // fifth ended by the client's end of input), 10 HTTP/1.0 on connections of their own, and 20
  // HTTP/1.0 keep-alive on two connections; and 4 connections reset in a head.
  void round() {
    {
      Conn c;
      for (int i = 0; i < 100 && c.ok(); ++i) {
        auto q = make(i % 25 == 24 ? "HEAD" : "GET", false, "", true);
        if (!c.send(q.wire) || !expect(c, q))
          break;
      }
    }
    {
      Conn c;
      for (int batch = 0; batch < 2 && c.ok(); ++batch) {
        std::vector<Request> qs;
        std::string wire;
        for (int i = 0; i < 50; ++i) {
          bool post = i % 10 == 5;
          qs.push_back(
              make(post ? "POST" : "GET", false, post ? "Content-Length: 10\r\n" : "", true));
          wire += qs.back().wire + (post ? "0123456789" : "");
        }
        if (!c.send(wire))
          break;
        for (auto &q : qs)
          if (!expect(c, q))
            break;
      }
    }
    // Every fifth ends with the client's end of input right after its request: answered, then
    // closed by the server.
    for (int i = 0; i < 20; ++i) {
      Conn c;
      auto q = make("GET", false, i % 2 ? "Connection: close\r\n" : "", false);
      bool fin = i % 5 == 4;
      if (c.ok() && c.send(q.wire) && (!fin || (c.shutdown_send(), true)) && expect(c, q) &&
          (q.close || fin) && !c.closed())
        fail("not closed after Connection: close or end of input");
    }
    // Connections ended by a reset halfway through a head: nothing to answer.
    for (int i = 0; i < 4; ++i) {
      Conn c;
      c.send(i % 2 ? "GET /soak/reset HTTP/1.1\r\nHost: soak\r\n" : "GET /soak/res");
      c.reset();
    }
    for (int i = 0; i < 10; ++i) {
      Conn c;
      auto q = make("GET", true, "", true);
      if (c.ok() && c.send(q.wire) && expect(c, q) && !c.closed())
        fail("HTTP/1.0 connection not closed");
    }
    for (int k = 0; k < 2; ++k) {
      Conn c;
      for (int i = 0; i < 10 && c.ok(); ++i) {
        auto q = make("GET", true, "Connection: keep-alive\r\n", false);
        if (!c.send(q.wire) || !expect(c, q))
          break;
      }
    }
  }

  int id_;
  long next_ = 0;
};

// Every line of the log is "Received request for path: /soak/<worker>/<n>..." for one request
// made, each exactly once. A line cut or interleaved with another breaks the form or the count.
bool check_log(const char *file, long expected, const std::vector<long> &made) {
  std::ifstream in(file);
  std::vector<std::vector<bool>> seen(workers);
  for (int w = 0; w < workers; ++w)
    seen[w].resize(static_cast<std::size_t>(made[w]));
  long lines = 0, bad = 0;
  std::string line;
  std::getline(in, line); // the start-up line
  if (line != "Server starting on port 8080...")
    ++bad;
  while (std::getline(in, line)) {
    ++lines;
    constexpr std::string_view prefix = "Received request for path: /soak/";
    unsigned w = 0;
    long n = -1;
    int used = 0;
    bool ok = line.starts_with(prefix) &&
              std::sscanf(line.c_str() + prefix.size(), "%u/%ld%n", &w, &n, &used) == 2 &&
              w < workers && n >= 0 && n < made[w] && !seen[w][static_cast<std::size_t>(n)];
    auto rest =
        ok ? std::string_view(line).substr(prefix.size() + static_cast<std::size_t>(used)) : "";
    ok = ok && (rest.empty() || rest == "/a b/c" || rest == "/" + std::string(2100, 'x'));
    if (!ok) {
      if (bad++ < 5)
        std::fprintf(stderr, "soak: bad log line: %.120s\n", line.c_str());
      continue;
    }
    seen[w][static_cast<std::size_t>(n)] = true;
  }
  std::printf("log: %ld request lines for %ld requests, %ld malformed\n", lines, expected, bad);
  return bad == 0 && lines == expected;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: soak <server pid> <server stdout file> [requests]\n");
    return 2;
  }
  int pid = std::atoi(argv[1]);
  long requests = argc > 3 ? std::atol(argv[3]) : 1'000'000;
  long rounds = (requests + round_size * workers - 1) / (round_size * workers);
  long total = rounds * round_size * workers;

  auto start = Clock::now();
  struct Sample {
    long requests, rss_kib, fds;
  };
  std::vector<Sample> curve{{0, rss_kib(pid), fd_count(pid)}};
  std::vector<Worker> pool;
  for (int w = 0; w < workers; ++w)
    pool.emplace_back(w);
  std::vector<std::thread> threads;
  for (auto &w : pool)
    threads.emplace_back([&w, rounds] {
      w.run(rounds);
      ++finished;
    });

  // The RSS curve, and the deadline.
  long next_mark = 100'000;
  while (finished < workers) {
    std::this_thread::sleep_for(10ms);
    if (done >= next_mark) {
      curve.push_back({done.load(), rss_kib(pid), fd_count(pid)});
      next_mark += 100'000;
    }
    if (Clock::now() - start > deadline && !stop) {
      std::fprintf(stderr, "soak: deadline reached\n");
      stop = true;
      errors++;
    }
  }
  for (auto &t : threads)
    t.join();
  auto took = std::chrono::duration<double>(Clock::now() - start).count();
  // The server closes the last connections a moment after the clients are done with them.
  long fds_start = curve.front().fds, fds_end = fd_count(pid);
  for (int i = 0; i < 500 && fds_end > fds_start; ++i) {
    std::this_thread::sleep_for(10ms);
    fds_end = fd_count(pid);
  }
  curve.push_back({done.load(), rss_kib(pid), fds_end});

  std::printf(
      "requests: %ld made, %ld answered correctly, %ld errors, in %.1f s (%.0f requests/s)\n",
      total, done.load(), errors.load(), took, done / took);
  std::printf("server RSS (KiB) by requests done:");
  for (auto &c : curve)
    std::printf(" %ld:%ld", c.requests, c.rss_kib);
  std::printf("\nserver descriptors by requests done:");
  for (auto &c : curve)
    std::printf(" %ld:%ld", c.requests, c.fds);
  std::printf("\n");
  // Every connection has ended: the server holds what it held before the first.
  bool no_fd_leak = fds_end <= fds_start;
  std::printf("descriptors: %ld at the start, %ld at the end: %s\n", fds_start, fds_end,
              no_fd_leak ? "none left behind" : "LEFT BEHIND");

  // Memory after the first 100,000 requests is the working size; past it, no growth.
  long at_100k = curve.size() > 2 ? curve[1].rss_kib : curve.front().rss_kib;
  long end = curve.back().rss_kib;
  bool no_leak = end <= at_100k + std::max(at_100k / 10, 1024L);
  std::printf("memory: %ld KiB at %s, %ld KiB at the end: %s\n", at_100k,
              curve.size() > 2 ? "100k" : "the start", end, no_leak ? "no growth" : "GROWTH");

  std::vector<long> made(workers, rounds * round_size);
  bool log_ok = check_log(argv[2], total, made);
  return errors == 0 && done == total && log_ok && no_leak && no_fd_leak ? 0 : 1;
}
