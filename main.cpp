// path-echo: answers every HTTP request with the path it asked for, and logs that path.
#include <string>

#include "http/process/console.hpp"
#include "http/process/logger.hpp"
#include "http/runtime/server.hpp"

void handler(http::ResponseWriter &w, const http::Request &r) {
  std::string_view path = r.url.path;

  std::string line;
  line.reserve(29 + path.size());
  line.append("Received request for path: ");
  line.append(path);
  line.push_back('\n');
  http::write_stdout(line);

  std::string reply;
  reply.reserve(26 + path.size());
  reply.append("You requested the path: ");
  reply.append(path);
  reply.push_back('\n');
  w.write(reply);
}

int main() {
  http::handle_func("/", handler);
  http::write_stdout("Server starting on port 8080...\n");
  std::string what;
  if (http::listen_and_serve(":8080", nullptr, &what)) {
    http::log_line(what);
    return 1;
  }
}
