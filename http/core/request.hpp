// What the HTTP layer hands to a handler for one request. Every view points into the bytes the
// request arrived in (or, for a decoded path, into the scratch space its session was lent) and is
// valid only while the handler runs.
#pragma once

#include <cstdint>
#include <string_view>

namespace http {

struct Version {
  int major = 1;
  int minor = 1;
  bool at_least_1_1() const { return major > 1 || (major == 1 && minor >= 1); }
};

struct HeaderField {
  std::string_view name;
  std::string_view value; // without surrounding whitespace
};

// The header fields as received, walked line by line on demand, so that parsing a request
// allocates nothing however many fields it has. The block has already been checked.
class HeaderFields {
public:
  class iterator {
  public:
    iterator() = default;
    explicit iterator(std::string_view rest) : rest_(rest) { next(); }
    const HeaderField &operator*() const { return field_; }
    const HeaderField *operator->() const { return &field_; }
    iterator &operator++() {
      next();
      return *this;
    }
    bool operator==(const iterator &o) const {
      return done_ == o.done_ && (done_ || rest_.data() == o.rest_.data());
    }

  private:
    void next();
    std::string_view rest_;
    HeaderField field_;
    bool done_ = true;
  };

  HeaderFields() = default;
  explicit HeaderFields(std::string_view block) : block_(block) {}
  iterator begin() const { return iterator(block_); }
  iterator end() const { return {}; }
  // The value of the first field with this name (compared without regard to case), or empty.
  std::string_view get(std::string_view name) const;

private:
  std::string_view block_; // the field lines, each ended by LF or CRLF
};

// The parsed request target.
struct Url {
  std::string_view raw_path;  // as received, still percent-encoded
  std::string_view raw_query; // after the first "?", without it
  bool has_query = false;
  // The request path. Parsing sets it to raw_path, still encoded, and routing works on that;
  // only just before the handler runs is it replaced by the percent-decoded path.
  std::string_view path;
};

struct Body {
  enum class Framing : std::uint8_t { none, length, chunked };
  Framing framing = Framing::none;
  std::uint64_t length = 0; // with Framing::length
};

struct Request {
  std::string_view method;
  std::string_view target;
  std::string_view proto; // e.g. "HTTP/1.1"
  Version version;
  HeaderFields headers;
  Url url;
  Body body; // how the body is framed; the HTTP layer reads and drops what no one reads

  // Facts gathered from the header fields while they were checked.
  std::string_view host;
  bool connection_close = false;
  bool connection_keep_alive = false;
  bool expect_continue = false;
};

} // namespace http
