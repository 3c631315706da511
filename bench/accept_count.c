// Loaded into a server (LD_PRELOAD) by bench/scale: counts the connections each thread accepts,
// into the file ACCEPT_COUNTS names (one line per thread, "<tid> <count>", rewritten as it goes),
// so that how evenly a server spreads its connections can be read while it runs. Measures
// nothing else and changes nothing: every call goes on to the C library's own.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

enum { slots = 256, line = 32 };

static char *table;          // slots lines of `line` bytes, in the shared file
static atomic_int used;      // slots taken
static atomic_int ready = 0; // 0: not set up, 1: being set up, 2: set up (or not wanted)
static _Thread_local int slot = -1;
static _Thread_local long count;

static void set_up(void) {
  int expected = 0;
  if (!atomic_compare_exchange_strong(&ready, &expected, 1)) {
    while (atomic_load(&ready) != 2)
      ;
    return;
  }
  const char *path = getenv("ACCEPT_COUNTS");
  int fd = path ? open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
  if (fd >= 0 && ftruncate(fd, slots * line) == 0) {
    void *p = mmap(NULL, slots * line, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) {
      table = p;
      memset(table, ' ', slots * line);
    }
  }
  if (fd >= 0)
    close(fd);
  atomic_store(&ready, 2);
}

static void counted(void) {
  if (atomic_load(&ready) != 2)
    set_up();
  if (!table)
    return;
  if (slot < 0) {
    slot = atomic_fetch_add(&used, 1);
    if (slot >= slots)
      return;
  }
  if (slot >= slots)
    return;
  char text[line + 1];
  snprintf(text, sizeof text, "%-10d %-19ld\n", gettid(), ++count);
  memcpy(table + slot * line, text, line);
}

int accept4(int fd, struct sockaddr *addr, socklen_t *len, int flags) {
  static int (*real)(int, struct sockaddr *, socklen_t *, int);
  if (!real)
    real = (int (*)(int, struct sockaddr *, socklen_t *, int))dlsym(RTLD_NEXT, "accept4");
  int r = real(fd, addr, len, flags);
  if (r >= 0)
    counted();
  return r;
}

int accept(int fd, struct sockaddr *addr, socklen_t *len) {
  return accept4(fd, addr, len, 0);
}
