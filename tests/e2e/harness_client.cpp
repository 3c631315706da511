// The HTTP client the tests talk to the server with.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <stdexcept>

#include "e2e/harness.hpp"
#include "e2e/harness_detail.hpp"
#include "tests/support/responses.hpp"

namespace e2e {

// Opens TCP connections and reads HTTP responses from them against a deadline. Received bytes
// gather in buffer_, which fill extends by at most one recv a call; the reading methods call it
// once or until it returns false. read_response takes just one response off the front, so bytes of
// a following one stay for the next call. Once fill has met the end of input or a read error, eof_
// stays set and nothing more is read. mask_date and echoed put the same text in place of the date,
// so a received response and an expected one can be compared as strings.
int connect_to(const char *host, unsigned short port) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = std::strchr(host, ':') ? AF_INET6 : AF_INET;
  if (family == AF_INET6) {
    auto *a = reinterpret_cast<sockaddr_in6 *>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, host, &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto *a = reinterpret_cast<sockaddr_in *>(&addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, host, &a->sin_addr);
    len = sizeof *a;
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0) {
    ::close(fd);
    return -1;
  }
  // Each send goes out at once: a request sent in pieces reaches the server in pieces.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool port_taken() {
  int fd = connect_to("127.0.0.1", 8080);
  if (fd < 0)
    return false;
  ::close(fd);
  return true;
}

int Response::status() const {
  auto sp = status_line.find(' ');
  // For "HTTP/1.1 404 Not Found" the space is at 8 and atoi reads from 9, stopping after 404. A
  // line without a space gives -1.
  return sp == std::string::npos ? -1 : std::atoi(status_line.c_str() + sp + 1);
}

// Names must match exactly, case included; of repeated fields the first is returned.
std::optional<std::string> Response::field(std::string_view name) const {
  for (const auto &[n, v] : fields)
    if (n == name)
      return v;
  return std::nullopt;
}

std::vector<std::string> Response::names() const {
  std::vector<std::string> out;
  for (const auto &f : fields)
    out.push_back(f.first);
  return out;
}

Client::Client(const char *host, unsigned short port) {
  fd_ = connect_to(host, port);
  if (fd_ < 0)
    throw std::runtime_error(std::string("cannot connect to ") + host);
}

Client::~Client() {
  if (fd_ >= 0)
    ::close(fd_);
}

void Client::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // The kernel may take only part of the bytes, so the loop sends the rest. With MSG_NOSIGNAL a
    // connection closed by the server gives an error here, not a SIGPIPE that would end the test
    // program.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      throw std::runtime_error("send failed");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Client::shutdown_send() {
  ::shutdown(fd_, SHUT_WR);
}

void Client::reset() {
  // Lingering on with a time of zero makes close drop unsent data and send a reset instead of an
  // orderly end.
  linger abort{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd_);
  // Keeps the destructor from closing the same number again, which another file could have by
  // then.
  fd_ = -1;
}

unsigned short Client::local_port() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
  return ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port
                                          : reinterpret_cast<sockaddr_in *>(&addr)->sin_port);
}

// True only when bytes were added. False means either that time ran out or that the connection
// ended; callers tell these apart by eof_.
bool Client::fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_)
    return false;
  // Past the deadline, what has already arrived is still taken.
  auto left = std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                                deadline - std::chrono::steady_clock::now()));
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
    return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    // A reset ends the input as a close does; only the errno kept here tells them apart.
    if (n < 0)
      read_error_ = errno;
    eof_ = true;
    return false;
  }
  buffer_.append(buf, static_cast<std::size_t>(n));
  return true;
}

// The strict reader of tests/support, over what has arrived: until the bytes hold a whole
// response, more are read; a close-delimited body is read to the close.
Response Client::read_response(bool head_request, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto bodiless = head_request ? support::Bodiless::yes : support::Bodiless::no;
  for (;;) {
    // Taken anew each round, since an append in fill may move the buffer's storage and leave an
    // older view dangling.
    std::string_view rest = buffer_;
    support::WireResponse wire;
    try {
      wire = support::read_response(rest, bodiless);
    } catch (const support::CutShort &e) {
      if (!fill(deadline))
        throw std::runtime_error(std::string(eof_ ? "the connection ended: " : "timed out: ") +
                                 e.what() + "; got: " + buffer_);
      continue;
    }
    // Such a body has no length to check, so a parse can succeed on part of it. After the close
    // the whole buffer is parsed once more, and with eof_ set that round goes on to return.
    if (wire.until_close && !eof_) {
      while (fill(deadline)) {
      }
      if (!eof_)
        throw std::runtime_error("close-delimited body: connection not closed");
      continue;
    }
    Response r;
    // What the parser left in rest belongs to later responses: with 300 bytes buffered and 120
    // left, raw is the first 180.
    r.raw = buffer_.substr(0, buffer_.size() - rest.size());
    r.status_line = r.raw.substr(0, r.raw.find("\r\n"));
    for (auto [name, value] : wire.fields)
      r.fields.emplace_back(name, value);
    r.body = std::move(wire.body);
    buffer_.erase(0, r.raw.size());
    return r;
  }
}

std::string Client::read_until_close(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fill(deadline)) {
  }
  std::string all = std::move(buffer_);
  buffer_.clear();
  return all;
}

// Bytes that arrive while waiting stay in buffer_ for a later read.
bool Client::closed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fill(deadline)) {
  }
  return eof_;
}

// One fill is enough, as bytes, a close and the timeout each end it.
bool Client::silent(std::chrono::milliseconds timeout) {
  auto before = buffer_.size();
  fill(std::chrono::steady_clock::now() + timeout);
  return buffer_.size() == before && !eof_;
}

// Returns only the new bytes but leaves them in buffer_, so a later read_response still sees them.
std::string Client::receive_once(std::chrono::milliseconds timeout) {
  auto before = buffer_.size();
  fill(std::chrono::steady_clock::now() + timeout);
  return buffer_.substr(before);
}

std::string mask_date(const std::string &raw) {
  static const std::regex date("\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
                               "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                               "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT\r\n");
  return std::regex_replace(raw, date, "\r\nDate: <date>\r\n",
                            std::regex_constants::format_first_only);
}

// The fields are whole lines, each with its own CRLF, because the blank line is added straight
// after them.
std::string echoed(std::string_view path, std::string_view fields, std::string_view version,
                   std::string_view type) {
  auto body = reply(path);
  std::string r(version);
  r += " 200 OK\r\nDate: <date>\r\nContent-Length: " + std::to_string(body.size()) +
       "\r\nContent-Type: ";
  r.append(type);
  r += "\r\n";
  r.append(fields);
  r += "\r\n" + body;
  return r;
}

std::string masked_head(const Response &r) {
  return mask_date(r.raw.substr(0, r.raw.find("\r\n\r\n") + 4));
}

Response fetch(std::string_view request, bool head_request) {
  Client c;
  c.send(request);
  return c.read_response(head_request);
}

} // namespace e2e
