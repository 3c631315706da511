// Micro-benchmarks of the request path's pure parts: finding and parsing a request head, path
// cleaning and decoding, writing a response, and a Session handling whole requests. No sockets
// and no standard output: these are the costs the HTTP layer adds on top of the system calls.
//
//   cmake --build --preset release --target micro_bench && build/release/micro_bench
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "http/core/request_parser.hpp"
#include "http/core/response.hpp"
#include "http/core/router.hpp"
#include "http/core/session.hpp"
#include "http/core/target.hpp"
#include "tests/support/echo.hpp"
#include "tests/support/responses.hpp"

namespace {

// What a desktop browser sends for a page.
constexpr std::string_view browser_head =
    "GET /docs/getting-started/index.html?lang=en HTTP/1.1\r\n"
    "Host: www.example.com\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0\r\n"
    "Accept: "
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
    "Accept-Language: en-GB,en;q=0.7,de;q=0.3\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Referer: https://www.example.com/docs/\r\n"
    "Connection: keep-alive\r\n"
    "Cookie: session=4f9c2a7d1e8b3c6a; theme=dark; consent=yes\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "Sec-Fetch-Dest: document\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "Sec-Fetch-Site: same-origin\r\n"
    "Sec-Fetch-User: ?1\r\n"
    "\r\n";

// What wrk sends: the load the end-to-end benchmarks apply.
constexpr std::string_view small_get = "GET /bench/path HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n";

void BM_FindHeadEnd(benchmark::State &state) {
  for (auto _ : state) {
    std::size_t scanned = 0;
    benchmark::DoNotOptimize(http::find_head_end(browser_head, scanned));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * browser_head.size()));
}
BENCHMARK(BM_FindHeadEnd);

void BM_ParseBrowserHead(benchmark::State &state) {
  for (auto _ : state) {
    std::size_t scanned = 0;
    auto size = http::find_head_end(browser_head, scanned);
    http::Request req;
    benchmark::DoNotOptimize(http::parse_request_head(browser_head.substr(0, size), req));
    benchmark::DoNotOptimize(req);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * browser_head.size()));
}
BENCHMARK(BM_ParseBrowserHead);

void BM_ParseSmallGet(benchmark::State &state) {
  for (auto _ : state) {
    std::size_t scanned = 0;
    auto size = http::find_head_end(small_get, scanned);
    http::Request req;
    benchmark::DoNotOptimize(http::parse_request_head(small_get.substr(0, size), req));
    benchmark::DoNotOptimize(req);
  }
}
BENCHMARK(BM_ParseSmallGet);

// Paths: already clean (the usual case), and one that needs rebuilding.
void BM_CleanPath(benchmark::State &state, std::string_view path) {
  std::string scratch;
  for (auto _ : state)
    benchmark::DoNotOptimize(http::clean_path(path, scratch));
}
BENCHMARK_CAPTURE(BM_CleanPath, clean, std::string_view("/docs/getting-started/index.html"));
BENCHMARK_CAPTURE(BM_CleanPath, dot_segments,
                  std::string_view("/docs/./getting-started//../guide/index.html"));

void BM_PercentDecode(benchmark::State &state, std::string_view path) {
  std::string scratch;
  for (auto _ : state)
    benchmark::DoNotOptimize(http::percent_decode(path, scratch));
}
BENCHMARK_CAPTURE(BM_PercentDecode, no_escape,
                  std::string_view("/docs/getting-started/index.html"));
BENCHMARK_CAPTURE(BM_PercentDecode, escapes,
                  std::string_view("/caf%C3%A9/na%C3%AFve%20path/%E2%9C%93.txt"));

// A 200 to a keep-alive request: status line, Date, Content-Length, Content-Type, body.
void BM_AppendResponse(benchmark::State &state) {
  http::ResponseHead head;
  head.content_type = "text/plain; charset=utf-8";
  std::string_view body = "You requested the path: /bench/path\n";
  std::string out;
  out.reserve(512);
  for (auto _ : state) {
    out.clear();
    auto framing = http::choose_framing(body.size(), false, head.version);
    auto decision = http::decide({.version = head.version, .framing = framing});
    http::append_response(out, head, body, framing, decision.field, support::date);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_AppendResponse);

// Session::receive on a batch of `count` requests arriving in one read; the time is per batch,
// the items per second are requests.
void BM_SessionReceive(benchmark::State &state) {
  auto count = static_cast<int>(state.range(0));
  std::string input;
  for (int i = 0; i < count; ++i)
    input.append(small_get);
  http::Session session(support::echo_router());
  http::SessionScratch scratch;
  std::string out;
  for (auto _ : state) {
    out.clear();
    auto used = session.receive(input, out, support::date, scratch);
    if (used != input.size() || session.closing()) {
      state.SkipWithError("the session did not take every request");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_SessionReceive)->Arg(1)->Arg(16);

} // namespace

BENCHMARK_MAIN();
