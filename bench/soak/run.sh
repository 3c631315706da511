#!/usr/bin/env bash
# Soak: about 1,000,000 requests over mixed connection patterns (kept connections, pipelining,
# a connection per request, HTTP/1.0, connections ended by FIN or by a reset) against the release
# build, every response and every log line checked, with the server's RSS and descriptor count
# every 100,000 requests. About half a minute on two cores; ./dev test runs it. It starts
# path-echo on port 8080 and stops it at the end.
#   bench/soak/run.sh [requests]
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
mkdir -p build/soak
g++ -std=c++20 -O2 -Wall -Wextra -Wpedantic -pthread bench/soak/soak.cpp -o build/soak/soak

build/release/path-echo >build/soak/stdout 2>build/soak/stderr &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null && break
  sleep 0.05
done
status=0
build/soak/soak "$server" build/soak/stdout "$@" || status=$?
if [ -s build/soak/stderr ]; then
  echo "server's standard error:" && cat build/soak/stderr
  status=1
fi
exit $status
