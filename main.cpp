// path-echo: answers every HTTP request with the path it asked for, and logs that path.
#include <algorithm>
#include <string>
#include <string_view>

#include "http/process/console.hpp"
#include "http/process/logger.hpp"
#include "http/process/process.hpp"
#include "http/runtime/server.hpp"

void handler(http::ResponseWriter &w, const http::Request &r) {
  constexpr std::string_view logged = "Received request for path: ";
  constexpr std::string_view replied = "You requested the path: ";
  std::string_view path = r.url.path;

  // The log line goes out in one write: built on the stack when it fits, as nearly every one
  // does, else in one allocation.
  char small[512];
  std::string large;
  std::size_t size = logged.size() + path.size() + 1;
  char *line = small;
  if (size > sizeof small) {
    large.resize(size);
    line = large.data();
  }
  std::copy(path.begin(), path.end(), std::copy(logged.begin(), logged.end(), line));
  line[size - 1] = '\n';
  http::write_stdout({line, size});

  // The writer gathers the body in pieces.
  w.write(replied);
  w.write(path);
  w.write("\n");
}

int main() {
  http::take_over_process();
  http::handle_func("/", handler);
  http::write_stdout("Server starting on port 8080...\n");
  auto failure = http::listen_and_serve(":8080");
  http::log_line(failure.what);
  return 1;
}
