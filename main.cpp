// path-echo: answers every HTTP request with the path it asked for, and logs that path.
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

  // Each built in one allocation: the fixed text, the path and the line feed.
  std::string line;
  line.reserve(logged.size() + path.size() + 1);
  line.append(logged);
  line.append(path);
  line.push_back('\n');
  http::write_stdout(line);

  std::string reply;
  reply.reserve(replied.size() + path.size() + 1);
  reply.append(replied);
  reply.append(path);
  reply.push_back('\n');
  w.write(reply);
}

int main() {
  http::take_over_process();
  http::handle_func("/", handler);
  http::write_stdout("Server starting on port 8080...\n");
  auto failure = http::listen_and_serve(":8080");
  http::log_line(failure.what);
  return 1;
}
