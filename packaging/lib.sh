# shellcheck shell=bash
# Shell functions shared by packaging/dist and packaging/check (sourced, not run). Needs bash: the
# requests go through bash's /dev/tcp, so nothing but bash and coreutils is needed to talk HTTP.

# The port is shared by everyone on the machine: anything that starts path-echo holds this lock for
# as long as the server runs. A caller that already holds it (say, under `flock ... packaging/check`)
# sets PATH_ECHO_8080_LOCKED=1, or the second flock would wait for the first.
port_lock=/tmp/path-echo-8080.lock

# The project's version, from project() in the CMakeLists.txt of the tree $1.
project_version() { sed -n 's/^project(path-echo VERSION \([0-9.]*\).*/\1/p' "$1/CMakeLists.txt"; }

# The Debian package's version, with its revision (0.1.0-1), from the first entry of
# packaging/changelog of the tree $1.
package_version() { sed -n '1s/^path-echo (\([^)]*\)).*/\1/p' "$1/packaging/changelog"; }

# The release's date, the first entry of packaging/changelog of the tree $1, in seconds since 1970.
# It is SOURCE_DATE_EPOCH's default: the date given to everything a build dates (the .deb's ar
# members and tar entries, the zip's entries, the image), so that the same sources give the same
# bytes on any machine, at any time (release_epoch_default exports it where it is not set already).
release_epoch() {
  LC_ALL=C date -d "$(sed -n 's/^ -- .*>  //p' "$1/packaging/changelog" | head -n 1)" +%s
}
release_epoch_default() {
  [ -n "${SOURCE_DATE_EPOCH:-}" ] || SOURCE_DATE_EPOCH=$(release_epoch "$1")
  export SOURCE_DATE_EPOCH
}

# What the OCI annotations of the image say besides its version, revision and date. The licences:
# the project's own, and those of everything the static Linux programs hold: the GNU C library
# (LGPL-2.1-or-later, with its other permissive notices, named in full in the notices), the GNU
# C++ runtime and libgcc (GPL-3.0-or-later with the GCC runtime library exception) and the
# kernel's headers (GPL-2.0-only with the syscall note). packaging/dist checks it against what the
# programs' link records say they hold (packaging/sbom.py licences).
# shellcheck disable=SC2034 # used by packaging/dist and packaging/checks/image
image_licenses='Apache-2.0 AND LGPL-2.1-or-later AND BSD-3-Clause AND ISC AND LicenseRef-glibc-notices AND GPL-3.0-or-later WITH GCC-exception-3.1 AND GPL-2.0-only WITH Linux-syscall-note'
# Where the project's sources are published (org.opencontainers.image.source): nowhere yet. While
# this is empty the image carries no source annotation; PATH_ECHO_SOURCE_URL sets it for one build.
# shellcheck disable=SC2034
source_url=${PATH_ECHO_SOURCE_URL:-}
# Where a release's files are downloaded from (a directory URL; the source archive is
# $release_url/path-echo-VERSION.tar.gz): the SBOMs' downloadLocation and the notices name it. Empty,
# they say NOASSERTION. PATH_ECHO_RELEASE_URL sets it for one build.
# shellcheck disable=SC2034
release_url=${PATH_ECHO_RELEASE_URL:-}
# Whom to ask for the source (the notices' three-year written offer): a mail address or a web page.
# A release must name one: ./dev sign refuses to sign a dist/ whose build record names none.
# PATH_ECHO_SOURCE_OFFER sets it for one build.
# shellcheck disable=SC2034
source_offer=${PATH_ECHO_SOURCE_OFFER:-}

# The files of the project in tree $1, NUL-separated, relative to it: in a checkout, what git lists
# (tracked and untracked but not ignored); elsewhere (an exported or unpacked tree), every file but
# build/, dist/, .git and CMakeUserPresets.json. The source archive and the reproducible check's
# copies hold these.
source_files() {
  if command -v git >/dev/null && git -C "$1" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$1" ls-files -z --cached --others --exclude-standard
  else
    (cd "$1" && find . \( -path ./.git -o -path ./build -o -path ./dist \) -prune -o -type f \
      ! -name CMakeUserPresets.json -print0 | sed -z 's|^\./||')
  fi
}

# The commit the tree $1 is at: PATH_ECHO_REVISION where set (a builder's word, for a tree that
# knows no commit itself), else the commit `git archive` wrote into packaging/revision (a tree
# exported from a checkout), else git's word in a checkout (with "-dirty" when it has uncommitted
# changes), else nothing. Neither git nor .git is needed but in the last case.
source_revision() {
  local exported
  exported=$(exported_revision "$1")
  if [ -n "${PATH_ECHO_REVISION:-}" ]; then
    echo "$PATH_ECHO_REVISION"
  elif [ -n "$exported" ]; then
    echo "$exported"
  elif command -v git >/dev/null && git -C "$1" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    local revision
    revision=$(git -C "$1" rev-parse HEAD) || return 0
    git -C "$1" diff --quiet HEAD -- || revision+=-dirty
    echo "$revision"
  fi
}

# The commit of packaging/revision in tree $1, in an export; nothing in a checkout (where the file
# holds git's placeholder) or where there is no such file.
exported_revision() { sed -n '/^[0-9a-f]\{40\}$/p' "$1/packaging/revision" 2>/dev/null | tail -n 1; }

say() { printf '%s: %s\n' "${0##*/}" "$*" >&2; }
fail() {
  say "FAIL: $*"
  exit 1
}

# Makes sure that the named programs (or files, named by absolute path) are there: as root,
# installs the Debian packages that bring the missing ones (as ./dev does); as another user, names
# them and fails.
need() {
  local p missing=() packages
  for p; do
    if [[ $p == /* ]]; then
      [ ! -e "$p" ] || continue
    else
      ! command -v "$p" >/dev/null || continue
    fi
    # One program may take more than one package (wine).
    read -ra packages <<<"$(debian_package "$p")"
    missing+=("${packages[@]}")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  [ "$(id -u)" = 0 ] || fail "missing programs; install them with: sudo apt-get install ${missing[*]}"
  # Packages of another architecture (libc6-dev:arm64) need it known to dpkg first.
  if [[ " ${missing[*]}" == *:arm64* ]] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
    say "adding the arm64 architecture to dpkg (for Debian's arm64 C library and C++ runtime)"
    dpkg --add-architecture arm64
    apt-get update -qq || fail "apt-get update failed"
  fi
  say "installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; } ||
    fail "could not install ${missing[*]}"
}
# A file of each of Debian's arm64 development packages that the ARM program links.
arm64_libraries=(/usr/lib/aarch64-linux-gnu/libc.a /usr/lib/gcc/aarch64-linux-gnu/12/libstdc++.a
  /usr/lib/gcc/aarch64-linux-gnu/12/libgcc.a)
# What packaging/dist needs: the native and cross compilers, Asio, GoogleTest's sources (the
# Windows build configures its tests), the emulators that run each program once, zip and unzip
# (zipinfo) for the Windows archive, dpkg-dev and file for the Debian package, Debian's arm64 C
# library and C++ runtime (multiarch: the ARM program links them, not the cross compiler's own),
# python3 for the links' records, the build's record, the SBOMs and the notices. podman, for the
# container image, is optional: without it that step is skipped.
# shellcheck disable=SC2034 # used by packaging/dist and packaging/checks/dist
dist_tools=(cmake ninja g++ /usr/include/asio.hpp aarch64-linux-gnu-g++ qemu-aarch64-static
  x86_64-w64-mingw32-g++-posix /usr/src/googletest/CMakeLists.txt wine readelf sha256sum zip unzip
  /usr/bin/python3 dpkg-deb dpkg-shlibdeps file "${arm64_libraries[@]}")

debian_package() {
  case $1 in
  cpack) echo cmake ;;
  ninja) echo ninja-build ;;
  readelf) echo binutils ;;
  dpkg-deb | dpkg-shlibdeps) echo dpkg-dev ;;
  hardening-check) echo devscripts ;;
  ip) echo iproute2 ;;
  unshare) echo util-linux ;;
  aarch64-linux-gnu-g++) echo g++-aarch64-linux-gnu ;;
  qemu-aarch64-static) echo qemu-user-static ;;
  x86_64-w64-mingw32-g++-posix) echo g++-mingw-w64-x86-64-posix ;;
  wine) echo wine64 wine ;;
  /usr/lib/python3/dist-packages/yaml/*) echo python3-yaml ;;
  /usr/include/asio.hpp) echo libasio-dev ;;
  /usr/src/googletest/*) echo googletest ;;
  /usr/bin/python3) echo python3 ;;
  /usr/lib/aarch64-linux-gnu/libc.a) echo libc6-dev:arm64 ;;
  /usr/lib/gcc/aarch64-linux-gnu/12/libstdc++.a) echo libstdc++-12-dev:arm64 ;;
  /usr/lib/gcc/aarch64-linux-gnu/12/libgcc.a) echo libgcc-12-dev:arm64 ;;
  *) echo "$1" ;;
  esac
}

# Runs "$@" (a command or a function) while holding the port lock. Programs started meanwhile get
# the standard streams only (see start_server): a daemon that outlived its command, such as Wine's,
# would otherwise hold the lock for good.
# In a private network namespace (PATH_ECHO_NETNS=private, see packaging/check), port 8080 is
# nobody else's and no lock is taken.
port_lock_fd=
with_port() {
  if [ "${PATH_ECHO_8080_LOCKED:-}" = 1 ] || [ "${PATH_ECHO_NETNS:-}" = private ]; then
    "$@"
    return
  fi
  local status=0
  exec {port_lock_fd}>>"$port_lock"
  if ! flock -n "$port_lock_fd"; then
    say "waiting for $port_lock (someone else is using port 8080)"
    flock -w "${PATH_ECHO_LOCK_WAIT:-3600}" "$port_lock_fd" || fail "gave up waiting for $port_lock"
  fi
  PATH_ECHO_8080_LOCKED=1 "$@" || status=$?
  flock -u "$port_lock_fd"
  exec {port_lock_fd}>&-
  return "$status"
}

# Succeeds once something accepts on 127.0.0.1:8080 while process $1 lives; fails if the process
# ends first or $2 seconds (default 10) pass.
wait_listening() {
  local pid=$1 tries=$((${2:-10} * 10))
  while [ "$tries" -gt 0 ]; do
    kill -0 "$pid" 2>/dev/null || return 1
    if (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null; then
      return 0
    fi
    sleep 0.1
    tries=$((tries - 1))
  done
  return 1
}

# Sends one HTTP/1.0 GET for target $1 to 127.0.0.1:8080 and prints the whole response, exactly
# (the server closes an HTTP/1.0 connection after its response).
http_get() {
  timeout 10 bash -c 'exec 3<>/dev/tcp/127.0.0.1/8080 && printf "GET %s HTTP/1.0\r\nHost: localhost\r\n\r\n" "$1" >&3 && cat <&3' _ "$1"
}

# The request every smoke test makes, and what must come back: body and log line byte for byte.
smoke_target='/smoke%20test?x=1'
smoke_body=$'You requested the path: /smoke test\n'
smoke_stdout=$'Server starting on port 8080...\nReceived request for path: /smoke test\n'

# Asks the server on port 8080 for $smoke_target and checks the response; $1 names what is tested.
check_reply() {
  local response
  response=$(http_get "$smoke_target" && printf x) || fail "$1: no response"
  check_response "$1" "${response%x}"
}

# Checks $2, the whole response to a request for $smoke_target; $1 names what is tested.
check_response() {
  local what=$1 response=$2 status body
  status=${response%%$'\r\n'*}
  body=${response#*$'\r\n\r\n'}
  [ "$status" = "HTTP/1.0 200 OK" ] || fail "$what: status line '$status'"
  [[ $response == *$'\r\nContent-Length: 36\r\n'* ]] || fail "$what: no Content-Length: 36 in: $response"
  [ "$body" = "$smoke_body" ] || fail "$what: body '$body'"
}

# Runs "$@" with the standard streams only: no lock, pipe or file of the caller's stays open in it
# or in whatever it leaves running.
with_std_streams_only() {
  (
    for fd in "/proc/$BASHPID/fd/"*; do
      fd=${fd##*/}
      if [ "$fd" -gt 2 ]; then eval "exec $fd>&-"; fi
    done
    exec "$@"
  )
}

# Starts "$@" in the background with the standard streams only, output and errors into files in
# $server_dir; sets server_pid. stop_server ends it: callers run it on exit too.
server_pid=
server_dir=
start_server() {
  server_dir=$(mktemp -d)
  # The subshell becomes the program (exec), so that server_pid is the program's own.
  (
    for fd in "/proc/$BASHPID/fd/"*; do
      fd=${fd##*/}
      if [ "$fd" -gt 2 ]; then eval "exec $fd>&-"; fi
    done
    exec "$@" >"$server_dir/out" 2>"$server_dir/err" </dev/null
  ) &
  server_pid=$!
}
stop_server() {
  if [ -n "$server_pid" ]; then
    kill -KILL "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  server_pid=
  [ -z "$server_dir" ] || rm -rf "$server_dir"
  server_dir=
}
# What the server wrote, exactly.
server_out() { cat "$server_dir/out"; }
server_err() { cat "$server_dir/err"; }

# Starts "$@" (a path-echo program, perhaps behind an emulator), makes one request, checks the reply
# and standard output, stops it with SIGTERM and checks that it ended at once with status 0.
# SMOKE_NAME names it in messages; SMOKE_READY_SECONDS gives it longer to start (Wine);
# SMOKE_ANY_STATUS=1 accepts any exit status and standard error (a Windows program under Wine has no
# SIGTERM of its own). Call it through with_port.
smoke() {
  local what=${SMOKE_NAME:-$1} status start end out
  start_server "$@"
  if ! wait_listening "$server_pid" "${SMOKE_READY_SECONDS:-10}"; then
    server_err >&2
    fail "$what: did not listen on port 8080"
  fi
  check_reply "$what"
  start=$(date +%s%N)
  kill -TERM "$server_pid"
  local tries=500
  while kill -0 "$server_pid" 2>/dev/null && [ "$tries" -gt 0 ]; do
    sleep 0.01
    tries=$((tries - 1))
  done
  if [ "$tries" = 0 ]; then
    [ "${SMOKE_ANY_STATUS:-}" = 1 ] || fail "$what: still running 5 s after SIGTERM"
    kill -KILL "$server_pid"
  fi
  status=0
  wait "$server_pid" || status=$?
  end=$(date +%s%N)
  server_pid=
  out=$(server_out && printf x)
  out=${out%x}
  [ "$out" = "$smoke_stdout" ] || fail "$what: standard output was '$out'"
  if [ "${SMOKE_ANY_STATUS:-}" != 1 ]; then
    [ "$status" = 0 ] || fail "$what: exit status $status after SIGTERM; standard error: $(server_err)"
    [ ! -s "$server_dir/err" ] || fail "$what: standard error: $(server_err)"
  fi
  stop_server
  say "ok: $what: replied exactly, stopped $(((end - start) / 1000000)) ms after SIGTERM (status $status)"
}

# podman with a store and a configuration of their own in directory $1, so that nothing goes into
# the machine's image store or network configuration: pod() runs it. The caller removes every
# container (pod rm -af -t 0) and unmounts and removes the directory when done. runc (crun, podman's
# first choice, refuses some hosts' cgroups), and descriptor and process limits that the runtime
# can set: podman's defaults ask for more than some hosts allow (seen: a hard limit of 20,000
# descriptors; and of 96,362 processes, of which runc could set 32,768 but not the whole).
podman_dir=
podman_setup() {
  need podman runc
  podman_dir=$1
  mkdir -p "$podman_dir/xdg"
  chmod 0700 "$podman_dir/xdg"
  local nproc
  nproc=$(ulimit -Hu)
  [ "$nproc" != unlimited ] && ((nproc < 32768)) || nproc=32768
  mkdir -p "$podman_dir/networks"
  cat >"$podman_dir/containers.conf" <<EOF
[containers]
default_ulimits = ["nofile=$(ulimit -Hn):$(ulimit -Hn)", "nproc=$nproc:$nproc"]
[network]
network_config_dir = "$podman_dir/networks"
[engine]
runtime = "runc"
EOF
}
# As another user than root, podman runs in a user namespace held by a pause process (catatonit)
# that it leaves running, whose pid it keeps under XDG_RUNTIME_DIR: that is a directory of $1 too,
# so podman_teardown finds and ends that process, and no other.
pod() {
  local runtime=()
  [ "$(id -u)" = 0 ] || runtime=(env XDG_RUNTIME_DIR="$podman_dir/xdg")
  "${runtime[@]}" env CONTAINERS_CONF="$podman_dir/containers.conf" podman --root "$podman_dir/root" \
    --runroot "$podman_dir/run" --storage-driver vfs "$@"
}
# Removes every container, the store and the directory of podman_setup. As another user than root,
# the store's files belong to the user namespace's ids, so they are removed from inside it, and
# then the pause process that podman started for it is ended.
podman_teardown() {
  [ -n "$podman_dir" ] && [ -d "$podman_dir" ] || return 0
  pod rm -af -t 0 >/dev/null 2>&1 || true
  if [ "$(id -u)" != 0 ]; then
    pod unshare rm -rf "$podman_dir/root" "$podman_dir/run" >/dev/null 2>&1 || true
    local pause
    if pause=$(cat "$podman_dir/xdg/libpod/tmp/pause.pid" 2>/dev/null); then
      kill "$pause" 2>/dev/null || true
    fi
  fi
  umount -R "$podman_dir" 2>/dev/null || true
  rm -rf "$podman_dir"
}
