# What the steps of packaging/check share (sourced by each packaging/checks/STEP, after
# packaging/lib.sh): the tree, its version, a scratch directory and the clean-ups run on exit, the
# build directory, the Debian package, private network namespaces, pristine Debian roots, podman.
# shellcheck shell=bash
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=packaging/lib.sh
. "$here/packaging/lib.sh"

# shellcheck disable=SC2034 # used by the image and kube steps
version=$(project_version "$here")
# The Debian package's: with its revision.
# shellcheck disable=SC2034 # used by the deb steps
package_version=$(package_version "$here")
scratch=$(mktemp -d)
cleanups=()
on_exit() {
  stop_server
  local i
  for ((i = ${#cleanups[@]} - 1; i >= 0; i--)); do eval "${cleanups[i]}" || true; done
  rm -rf "$scratch"
}
trap on_exit EXIT

build_dir() {
  local dir=${1:-$here/build/release}
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    (cd "$here" && cmake --preset release >/dev/null)
    dir=$here/build/release
  fi
  [ -f "$dir/CPackConfig.cmake" ] || fail "$dir is not a configured build directory"
  dir=$(cd "$dir" && pwd) # the steps use it from other directories
  cmake --build "$dir" --target path-echo compressed_docs >/dev/null
  echo "$dir"
}

# The project's files, NUL-separated, relative to the tree (source_files in packaging/lib.sh).
project_files() { source_files "$here"; }

# The files a prefix must hold after installing, and nothing else.
# shellcheck disable=SC2034 # used by the install and deb steps
expected_files='bin/path-echo
lib/systemd/system/path-echo.service
share/doc/path-echo/changelog.Debian.gz
share/doc/path-echo/copyright
share/man/man1/path-echo.1.gz'

# Builds the package into $scratch/deb and prints its path (under umask 022, as cpack requires).
make_deb() {
  local dir=$1
  (cd "$scratch" && umask 022 && cpack --config "$dir/CPackConfig.cmake" -B "$scratch/deb" >"$scratch/cpack.log" 2>&1) || {
    cat "$scratch/cpack.log" >&2
    fail "cpack failed"
  }
  ls "$scratch"/deb/path-echo_"$package_version"_*.deb
}

field() { dpkg-deb -f "$1" "$2"; }

# A pristine Debian 12 root (debootstrap minbase), made once by packaging/fresh-debian and kept;
# copied for each use.
fresh_root() {
  cp -a "$(fresh_base)" "$1"
  rm "$1/.ready"
}
fresh_base() { "$here/packaging/fresh-debian" --base; }

# A pristine Debian 12 root that boots with systemd (debootstrap minbase, with systemd-sysv and
# dbus), made once and kept, as fresh_root's is; prints its path.
fresh_systemd_base() {
  local base=${TMPDIR:-/tmp}/fresh-bookworm-systemd
  if [ ! -f "$base/.ready" ]; then
    need debootstrap
    local mirror
    mirror=$(awk '/^URIs:/{print $2; exit}' /etc/apt/sources.list.d/debian.sources)
    rm -rf "$base"
    debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus bookworm "$base" "$mirror" >"$base.log" 2>&1 || {
      tail -n 5 "$base.log" >&2
      fail "debootstrap failed"
    }
    cp /etc/apt/sources.list.d/debian.sources "$base/etc/apt/sources.list.d/"
    rm -f "$base/etc/apt/sources.list"
    touch "$base/.ready"
  fi
  echo "$base"
}

# Steps that start servers on port 8080 run in a network namespace of their own, where the port
# is theirs and nothing else is seen (and nothing can be downloaded: they install what they need
# first): as root in a namespace with interfaces other than loopback
# (the machine's), the step runs itself again in a private one (`unshare -n`, loopback up) and this
# does not return; already in a private one (./dev test's end-to-end run, say), it goes on there.
# Anyone else goes on in the shared namespace, under the port-8080 lock (with_port).
enter_private_netns() {
  [ -z "${PATH_ECHO_NETNS:-}" ] && [ "$(id -u)" = 0 ] || return 0
  need ip unshare
  # A private namespace has the loopback interface only.
  if [ "$(ip -o link show | awk -F': ' '{ print $2 }')" != lo ]; then
    rm -rf "$scratch"
    PATH_ECHO_NETNS=private exec unshare -n bash -c 'ip link set lo up && exec "$@"' _ "$0" "$@"
  fi
  ip link set lo up
  export PATH_ECHO_NETNS=private
}

# Sets up podman for a step (see podman_setup); on exit every container goes, and the store.
use_podman() {
  [ -z "$podman_dir" ] || return 0
  podman_setup "$scratch/containers"
  cleanups+=("pod rm -af -t 0 >/dev/null 2>&1")
  cleanups+=("umount -R '$scratch/containers' 2>/dev/null")
}
