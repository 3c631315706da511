#include "http/runtime/server.hpp"

#include <cerrno>
#include <charconv>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "http/runtime/connection.hpp"
#include "http/process/logger.hpp"
#ifndef _WIN32
#include "http/runtime/poller.hpp"
#include <sys/socket.h>
#endif
#include "http/runtime/task.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace http {
namespace {

using Acceptor = asio::basic_socket_acceptor<asio::ip::tcp, asio::io_context::executor_type>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>,
                                         asio::io_context::executor_type>;

#ifdef _WIN32
// SO_EXCLUSIVEADDRUSE, as an Asio socket option.
struct ExclusiveAddressUse {
  template <class Protocol> int level(const Protocol &) const { return SOL_SOCKET; }
  template <class Protocol> int name(const Protocol &) const { return SO_EXCLUSIVEADDRUSE; }
  template <class Protocol> const void *data(const Protocol &) const { return &value; }
  template <class Protocol> std::size_t size(const Protocol &) const { return sizeof value; }
  int value = 1;
};
#endif

// One io_context per thread: a connection lives on one thread for its whole life, so nothing
// about it is ever shared or locked.
class Workers {
public:
  explicit Workers(unsigned count) {
    for (unsigned i = 0; i < count; ++i)
      contexts_.push_back(std::make_unique<asio::io_context>(1));
  }

  asio::io_context &main() { return *contexts_[0]; }
  // The contexts in turn, for new connections.
  asio::io_context &next() { return *contexts_[next_++ % contexts_.size()]; }

  // Runs every context, the first on the calling thread, until stop(). Every thread has set up
  // its poller before any runs, so before the first accept: a thread that came later could find
  // the process out of descriptors, and its failure would end the process. (Not on Windows: a
  // context has all it needs from its construction, and MinGW's latch can take seconds to wake.)
  void run() {
    std::latch ready(static_cast<std::ptrdiff_t>(contexts_.size()));
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < contexts_.size(); ++i)
      threads.emplace_back([ctx = contexts_[i].get(), &ready] { run_one(*ctx, ready); });
    run_one(main(), ready);
    for (auto &ctx : contexts_)
      ctx->stop();
    for (auto &t : threads)
      t.join();
  }

  void stop() {
    for (auto &ctx : contexts_)
      ctx->stop();
  }

private:
  static void run_one(asio::io_context &ctx, [[maybe_unused]] std::latch &ready) {
    auto guard = asio::make_work_guard(ctx);
#ifndef _WIN32
    Poller poller(ctx);
    ready.arrive_and_wait();
#endif
    for (;;) {
      try {
        ctx.run();
        return;
      } catch (...) {
        // A failure inside one connection's work (out of memory) ends that work, not serving.
      }
    }
  }

  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::size_t next_ = 0;
};

// The system's text for an error.
std::string describe(const std::error_code &ec) {
#ifdef _WIN32
  // Asio's stand-in when the system has no text; Wine has none for some Winsock codes.
  if (auto text = ec.message(); text != "asio.system error")
    return text;
  switch (ec.value()) {
  case WSAEADDRINUSE:
    return "Only one usage of each socket address (protocol/network address/port) is normally "
           "permitted.";
  case WSAECONNABORTED:
    return "An established connection was aborted by the software in your host machine.";
  case WSAENOBUFS:
    return "An operation on a socket could not be performed because the system lacked sufficient "
           "buffer space or because a queue was full.";
  default:
    return "Windows error " + std::to_string(ec.value());
  }
#else
  return ec.message();
#endif
}

bool parse_address(std::string_view address, asio::ip::address &host, unsigned short &port, bool &any) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return false;
  auto port_text = address.substr(colon + 1);
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size())
    return false;
  auto host_text = address.substr(0, colon);
  any = host_text.empty();
  if (any)
    return true;
  if (host_text.size() >= 2 && host_text.front() == '[' && host_text.back() == ']')
    host_text = host_text.substr(1, host_text.size() - 2);
  std::error_code bad;
  host = asio::ip::make_address(std::string(host_text), bad);
  return !bad;
}

// One socket for every local address: IPv6 with IPv4-mapped addresses, or IPv4 alone where the
// system has no IPv6.
std::error_code open_listener(Acceptor &acceptor, std::string_view address, std::string &what) {
  asio::ip::address host;
  unsigned short port = 0;
  bool any = false;
  if (!parse_address(address, host, port, any)) {
    what = "listen tcp " + std::string(address) + ": bad address";
    return std::make_error_code(std::errc::invalid_argument);
  }
  std::error_code ec;
  asio::ip::tcp::endpoint endpoint(host, port);
  if (any) {
    endpoint = asio::ip::tcp::endpoint(asio::ip::tcp::v6(), port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec)
      acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      acceptor.close();
      endpoint = asio::ip::tcp::endpoint(asio::ip::tcp::v4(), port);
      ec.clear();
    }
  }
  auto step = [&](const char *name) {
    what = "listen tcp " + std::string(address) + ": " + name + ": " + describe(ec);
    return ec;
  };
  if (!acceptor.is_open() && (acceptor.open(endpoint.protocol(), ec), ec))
    return step("socket");
#ifdef _WIN32
  // On Windows SO_REUSEADDR would let a second program bind the port this one listens on and
  // take its connections; SO_EXCLUSIVEADDRUSE keeps the port ours alone.
  acceptor.set_option(ExclusiveAddressUse(), ec);
#else
  // Lets a restarted server bind while connections of the previous one are in TIME_WAIT.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#endif
  if (acceptor.bind(endpoint, ec); ec) {
#ifdef _WIN32
    // Windows answers "access denied" rather than "in use" for a port that another program
    // holds exclusively or that the system has reserved.
    if (ec == asio::error::access_denied) {
      step("bind");
      what += " (the port is in use by another program, or reserved)";
      return ec;
    }
#endif
    return step("bind");
  }
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec)
    return step("listen");
  if (acceptor.non_blocking(true, ec); ec)
    return step("listen");
  return {};
}

// Accept failures that say nothing about the listener: the client gave up before it was
// accepted, or a signal interrupted the call. Retried at once.
bool client_gone(const std::error_code &ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::interrupted
#if defined(EPROTO) && !defined(_WIN32)
         || (ec.category() == asio::system_category() && ec.value() == EPROTO)
#endif
      ;
}

// Accept failures that pass: out of descriptors or memory, for the process or the system.
// Retried after a pause.
bool temporary(const std::error_code &ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory
#ifdef _WIN32
         // A client that reset its connection before it was accepted, as Windows (and Wine)
         // report it: the network name deleted, an unexpected network error, or a reset.
         || ec == asio::error::connection_reset ||
         (ec.category() == asio::system_category() &&
          (ec.value() == ERROR_NETNAME_DELETED || ec.value() == ERROR_UNEXP_NET_ERR))
#elif defined(ENFILE)
         || (ec.category() == asio::system_category() && ec.value() == ENFILE)
#endif
      ;
}

#ifdef _WIN32
// co_await accept_into(acceptor, socket) accepts the next connection into `socket` with an
// overlapped accept (AcceptEx) and yields its error code.
class AcceptInto {
public:
  AcceptInto(Acceptor &acceptor, Socket &socket) : acceptor_(acceptor), socket_(socket) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<Task::promise_type> h) {
    h_ = h;
    acceptor_.async_accept(socket_, Resume(h));
  }
  std::error_code await_resume() const noexcept { return h_.promise().result; }

private:
  Acceptor &acceptor_;
  Socket &socket_;
  std::coroutine_handle<Task::promise_type> h_;
};

AcceptInto accept_into(Acceptor &acceptor, Socket &socket) {
  return AcceptInto(acceptor, socket);
}
#endif

// The one accept loop. Accepts everything pending, hands each connection to the next worker
// thread and returns to accepting at once.
Task accept_loop(Acceptor &acceptor, Workers &workers, const Router &router, std::error_code &result, std::string &what) {
  Timer timer(acceptor.get_executor());
  AcceptBackoff backoff;
  unsigned batch = 0;
  for (;;) {
    std::error_code ec;
    auto &ctx = workers.next();
#ifdef _WIN32
    Accepted socket = acceptor.accept(ctx, ec);
    if (ec == asio::error::would_block) {
      batch = 0;
      // Under I/O completion ports a listener cannot be waited on for readiness (Asio waits to
      // read with a zero-byte receive, which a listening socket refuses): the wait is an
      // overlapped accept, which hands over the connection itself.
      ec = co_await accept_into(acceptor, socket);
    }
#else
    // Non-blocking from the start, so no call per connection is needed to make it so.
    Accepted socket = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (socket < 0)
      ec.assign(errno, asio::error::get_system_category());
#endif
    if (!ec) {
      backoff.after_success();
      if (&ctx == &workers.main())
        serve_connection(std::move(socket), router);
      else
        asio::post(ctx, [s = std::move(socket), &router]() mutable { serve_connection(std::move(s), router); });
      // Let this thread's connections run between long runs of accepts.
      if (++batch % 64 == 0)
        co_await yield_to(acceptor.get_executor());
      continue;
    }
    if (ec == asio::error::would_block) {
      batch = 0;
      ec = co_await wait_until(acceptor, Acceptor::wait_read);
      if (!ec)
        continue;
      // a failed wait is handled like a failed accept, below
    }
    if (client_gone(ec))
      continue;
    if (temporary(ec)) {
      auto delay = backoff.after_failure();
      log_line("http: Accept error: " + describe(ec) + "; retrying in " + short_duration(delay));
      timer.expires_after(delay);
      co_await wait_until(timer);
      continue;
    }
    result = ec;
    what = "accept tcp: " + describe(ec);
    workers.stop();
    co_return;
  }
}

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

std::error_code listen_and_serve(std::string_view address, const Router *router, std::string *what) {
  std::string failure;
  Workers workers(std::max(1u, std::thread::hardware_concurrency()));
  Acceptor acceptor(workers.main());
  if (auto ec = open_listener(acceptor, address, failure)) {
    if (what)
      *what = failure;
    return ec;
  }
  std::error_code result;
  // Started from inside the event loop, where the thread's poller exists.
  asio::post(workers.main(), [&] { accept_loop(acceptor, workers, router ? *router : default_router(), result, failure); });
  workers.run();
  if (what)
    *what = failure;
  return result;
}

} // namespace http
