# shellcheck shell=bash
# Shared by the benchmark scripts (sourced, not run): installing the tools, building, starting
# and stopping path-echo (port 8080), a reference nginx set up for the same job (port 8081) and
# the floor, a minimal C server doing the same work (bench/floor.c, port 8082).
#
# Every server started here writes into $work (a fresh directory under build/bench), runs as a
# child of the script and is stopped when the script exits, however it exits.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
pe_port=8080
ng_port=8081
fl_port=8082
lock_file=/tmp/path-echo-8080.lock

# Installs through apt-get the packages whose command is missing: install_commands cmd:package...
install_commands() {
  local missing=() pair
  for pair in "$@"; do
    command -v "${pair%%:*}" >/dev/null 2>&1 || missing+=("${pair#*:}")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "bench: missing packages: ${missing[*]} (sudo apt-get install ${missing[*]})" >&2
    exit 1
  fi
  echo "bench: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# nginx lives in /usr/sbin, which is not on every PATH.
nginx_bin() {
  command -v nginx 2>/dev/null || echo /usr/sbin/nginx
}

# PATH_ECHO_BIN=<program> measures that program instead (an earlier build, say) and builds nothing.
build_release() {
  if [ -n "${PATH_ECHO_BIN:-}" ]; then
    pe_bin=$PATH_ECHO_BIN
    return
  fi
  (cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release --target path-echo >/dev/null)
  pe_bin=$root/build/release/path-echo
}

# As many descriptors as the hard limit allows; children (the servers, wrk) inherit it.
raise_fd_limit() {
  local hard
  hard=$(ulimit -Hn)
  [ "$hard" = unlimited ] && hard=1048576
  ulimit -n "$hard" 2>/dev/null || true
  fd_limit=$(ulimit -n)
}

new_workdir() {
  mkdir -p "$root/build/bench"
  work=$(mktemp -d "$root/build/bench/$1.XXXXXX")
}

# Port 8080 is shared by everything that starts path-echo on this machine: the servers run only
# while this script holds the lock. BENCH_LOCKED=1 says the caller holds it already.
take_port_lock() {
  [ "${BENCH_LOCKED:-0}" = 1 ] && return 0
  exec 9>"$lock_file"
  if ! flock -n 9; then
    echo "bench: waiting for $lock_file (someone else is using port 8080)" >&2
    echo "bench: (if you wrapped this script in flock yourself, set BENCH_LOCKED=1 instead)" >&2
    flock -w 900 9 || { echo "bench: gave up waiting for the lock" >&2; exit 1; }
  fi
}

release_port_lock() {
  [ "${BENCH_LOCKED:-0}" = 1 ] && return 0
  exec 9>&-
}

port_open() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

wait_for_port() {
  for _ in $(seq 100); do
    port_open "$1" && return 0
    sleep 0.1
  done
  echo "bench: nothing listens on port $1 after 10 s" >&2
  return 1
}

ensure_port_free() {
  if port_open "$1"; then
    echo "bench: port $1 is already in use; stop what runs there first" >&2
    exit 1
  fi
}

pe_pid=
ng_pid=
fl_pid=
# What both servers are started under, e.g. (prlimit --nofile=1024:20000): the command must run
# the server in its own process (exec), so that the process started is the server.
launch=()

# path-echo with its standard output going to a file on disk, as a logging server's would.
start_path_echo() {
  ensure_port_free "$pe_port"
  "${launch[@]}" "$pe_bin" >"$work/path-echo.out" 2>"$work/path-echo.err" &
  pe_pid=$!
  wait_for_port "$pe_port"
}

stop_path_echo() {
  [ -n "$pe_pid" ] || return 0
  kill "$pe_pid" 2>/dev/null || true
  wait "$pe_pid" 2>/dev/null || true
  pe_pid=
}

# nginx doing what path-echo does: the decoded, normalised path in a one-line text body, one log
# line per request written straight to a file (no log buffer), two worker processes (one per
# core, as path-echo has one thread per core), no limit on requests per connection. Everything
# it writes stays in $work, so it runs as root without touching the system's configuration.
# ng_workers=N sets the number of workers; ng_listen_options=" reuseport" gives each worker a
# listening socket of its own (without it they share one, each watching it with EPOLLEXCLUSIVE).
# nginx sets aside about 430 bytes per worker_connections slot at start, used or not: the cap
# keeps that bounded where the open-file limit is very high. ng_worker_connections=N sets it.
write_nginx_conf() {
  mkdir -p "$work/nginx/tmp"
  cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes ${ng_workers:-2};
worker_rlimit_nofile $fd_limit;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;

events {
  worker_connections ${ng_worker_connections:-$(((fd_limit - 64) < 20000 ? fd_limit - 64 : 20000))};
}

http {
  default_type "text/plain; charset=utf-8";
  log_format path_echo 'Received request for path: \$uri';
  access_log $work/nginx/access.log path_echo;
  keepalive_requests 1000000000;
  keepalive_timeout 300s;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;

  server {
    listen $ng_port${ng_listen_options:-};
    listen [::]:$ng_port${ng_listen_options:-};
    location / {
      return 200 "You requested the path: \$uri\n";
    }
  }
}
EOF
}

start_nginx() {
  ensure_port_free "$ng_port"
  write_nginx_conf
  "${launch[@]}" "$(nginx_bin)" -p "$work/nginx" -e "$work/nginx/error.log" \
    -c "$work/nginx/nginx.conf" >"$work/nginx/stdout" 2>&1 &
  ng_pid=$!
  wait_for_port "$ng_port"
}

stop_nginx() {
  [ -n "$ng_pid" ] || return 0
  kill -TERM "$ng_pid" 2>/dev/null || true
  wait "$ng_pid" 2>/dev/null || true
  ng_pid=
}

# The floor: what the same replies and log lines cost with nothing else done (bench/floor.c),
# built with the system's C compiler into build/bench. fl_options=nolock: without its lock.
start_floor() {
  ensure_port_free "$fl_port"
  mkdir -p "$root/build/bench"
  cc -O2 -pthread -o "$root/build/bench/floor" "$root/bench/floor.c"
  "${launch[@]}" "$root/build/bench/floor" "$fl_port" ${fl_options:+"$fl_options"} >"$work/floor.out" 2>"$work/floor.err" &
  fl_pid=$!
  wait_for_port "$fl_port"
}

stop_floor() {
  [ -n "$fl_pid" ] || return 0
  kill "$fl_pid" 2>/dev/null || true
  wait "$fl_pid" 2>/dev/null || true
  fl_pid=
}

# The master and its workers.
nginx_pids() {
  echo "$ng_pid"
  pgrep -P "$ng_pid" || true
}

# Sum of one /proc field (in kB) over the given pids: sum_kb status VmRSS PID...
sum_kb() {
  local file=$1 field=$2 total=0 pid v
  shift 2
  for pid in "$@"; do
    v=$(awk -v f="$field:" '$1 == f { print $2 }' "/proc/$pid/$file")
    total=$((total + v))
  done
  echo "$total"
}

# CPU time (user + system, in clock ticks) in /proc stat files, summed: /proc/PID/stat for a
# whole process, /proc/PID/task/TID/stat for one of its threads.
stat_ticks() {
  local total=0 file
  for file in "$@"; do
    # After the command name's closing parenthesis: utime is field 12, stime 13.
    total=$((total + $(sed 's/.*) //' "$file" | awk '{ print $12 + $13 }')))
  done
  echo "$total"
}

# hold_connections PORT COUNT: a client (bench/idle_clients.py) opens COUNT keep-alive
# connections, completes one request on each and holds them until release_connections; `held`
# is how many it holds (fewer than COUNT where the server stopped answering).
hold_connections() {
  local line
  coproc CLIENTS { python3 "$root/bench/idle_clients.py" "$1" "$2"; }
  read -r line <&"${CLIENTS[0]}" || true
  if [ "${line%% *}" != ready ]; then
    echo "bench: the client holding connections failed" >&2
    exit 1
  fi
  # shellcheck disable=SC2034 # read by the caller
  held=${line#ready }
}

release_connections() {
  echo >&"${CLIENTS[1]}"
  wait "$CLIENTS_PID" || true
}

# The median of the numbers on standard input, one a line ("nan" for none).
median() {
  sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

stop_all() {
  stop_path_echo
  stop_nginx
  stop_floor
  release_port_lock
}

trap stop_all EXIT
trap 'exit 130' INT TERM
