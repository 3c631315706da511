// A whole round of a worker thread's event loop, without the network: N connections (socket
// pairs) each with one request ready → one wait → N reads, N requests handled, N log lines, N
// replies. What a kept-alive request costs the server, system calls included.
#ifndef _WIN32

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "http/core/router.hpp"
#include "http/process/console.hpp"
#include "http/runtime/connection.hpp"
#include "http/runtime/event_loop.hpp"

namespace {

void echo(http::ResponseWriter &w, const http::Request &r) {
  std::string line = "Received request for path: ";
  line.append(r.url.path).push_back('\n');
  http::write_stdout(line);
  std::string reply = "You requested the path: ";
  reply.append(r.url.path).push_back('\n');
  w.write(reply);
}

void BM_Round(benchmark::State &state) {
  auto n = static_cast<std::size_t>(state.range(0));
  http::Router router;
  router.handle("/", echo);
  // The log lines go to /dev/null, not into the report.
  int saved_stdout = ::dup(STDOUT_FILENO);
  int null_fd = ::open("/dev/null", O_WRONLY);
  ::dup2(null_fd, STDOUT_FILENO);
  {
    http::EventLoop loop;
    std::vector<int> clients;
    for (std::size_t i = 0; i < n; ++i) {
      int fds[2];
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds);
      clients.push_back(fds[0]);
      http::serve_connection(http::Stream(fds[1]), router);
    }
    loop.round(0);
    constexpr std::string_view request = "GET /bench/path HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n";
    char reply[4096];
    for (auto _ : state) {
      for (int fd : clients)
        benchmark::DoNotOptimize(::write(fd, request.data(), request.size()));
      loop.round(-1);
      for (int fd : clients)
        benchmark::DoNotOptimize(::read(fd, reply, sizeof reply));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
    for (int fd : clients)
      ::close(fd);
    loop.round(0); // the connections see their ends and close
  }
  ::dup2(saved_stdout, STDOUT_FILENO);
  ::close(saved_stdout);
  ::close(null_fd);
}
BENCHMARK(BM_Round)->Arg(1)->Arg(16)->Arg(64);

} // namespace

#endif
