// The floor for bench/compare: a minimal C server doing path-echo's work for the benchmark's
// requests, with nothing path-echo must do beyond them. What it cannot do without, it does the
// same way: one thread per CPU, each with its own epoll set (edge-triggered) and its own
// listening socket in a port-sharing group; every request's log line written to standard output
// in one write, under a lock taken for that line; the same reply bytes (status line, Date,
// Content-Length, Content-Type, "Connection: close" when the client asked for it), every reply
// of one read in one send. It checks nothing (no validation, no percent-decoding, no routing,
// no lingering close): it only answers well-formed GET requests, which is all wrk sends.
//
//   cc -O2 -pthread -o floor bench/floor.c && ./floor 8082
//   ./floor 8082 nolock     the same without the lock (a write to a regular file is kept whole
//                           by the kernel itself: bench/scale's "floor, no lock")
#define _GNU_SOURCE
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { read_size = 64 * 1024, max_events = 256 };

static int port;
static int use_lock = 1; // "nolock": each line one write(2), with no lock of the process's own
static pthread_mutex_t stdout_lock = PTHREAD_MUTEX_INITIALIZER;

// A connection keeps bytes only for an unfinished head or output the socket did not take.
struct conn {
  int fd;
  int closing;
  int no_delay;
  char *held_in;
  size_t held_in_len;
  char *held_out;
  size_t held_out_len;
};

struct out {
  char *data;
  size_t len, cap;
};

static void put(struct out *o, const char *s, size_t n) {
  if (o->len + n > o->cap) {
    o->cap = (o->len + n) * 2;
    o->data = realloc(o->data, o->cap);
    if (!o->data)
      abort();
  }
  memcpy(o->data + o->len, s, n);
  o->len += n;
}

static void write_line(const char *s, size_t n) {
  if (use_lock)
    pthread_mutex_lock(&stdout_lock);
  while (n > 0) {
    ssize_t w = write(1, s, n);
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0)
      break;
    s += w;
    n -= (size_t)w;
  }
  if (use_lock)
    pthread_mutex_unlock(&stdout_lock);
}

// The Date value, formatted once a second per thread.
static __thread time_t date_at;
static __thread char date[40];

static void refresh_date(void) {
  time_t now = time(NULL);
  if (now == date_at)
    return;
  date_at = now;
  struct tm tm;
  gmtime_r(&now, &tm);
  strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
}

static int has_close(const char *head, size_t n) {
  static const char field[] = "\r\nconnection: close";
  size_t k = sizeof field - 1;
  for (size_t i = 0; i + k <= n; ++i)
    if (strncasecmp(head + i, field, k) == 0)
      return 1;
  return 0;
}

// Answers every whole request in `in`; returns how many bytes they took.
static size_t answer(struct conn *c, const char *in, size_t n, struct out *o) {
  size_t used = 0;
  while (!c->closing) {
    const char *start = in + used;
    const char *end = memmem(start, n - used, "\r\n\r\n", 4);
    if (!end)
      break;
    size_t head_len = (size_t)(end - start) + 4;
    const char *path = memchr(start, ' ', head_len);
    path = path ? path + 1 : start;
    const char *path_end = path;
    while (path_end < end && *path_end != ' ' && *path_end != '?')
      ++path_end;
    size_t path_len = (size_t)(path_end - path);
    c->closing = has_close(start, head_len);

    static const char logged[] = "Received request for path: ";
    static const char replied[] = "You requested the path: ";
    char line[8192];
    if (path_len > sizeof line - sizeof logged)
      path_len = sizeof line - sizeof logged;
    memcpy(line, logged, sizeof logged - 1);
    memcpy(line + sizeof logged - 1, path, path_len);
    line[sizeof logged - 1 + path_len] = '\n';
    write_line(line, sizeof logged + path_len);

    char head[256];
    int h = snprintf(head, sizeof head,
                     "HTTP/1.1 200 OK\r\nDate: %s\r\nContent-Length: %zu\r\n"
                     "Content-Type: text/plain; charset=utf-8\r\n%s\r\n",
                     date, sizeof replied + path_len, c->closing ? "Connection: close\r\n" : "");
    put(o, head, (size_t)h);
    put(o, replied, sizeof replied - 1);
    put(o, path, path_len);
    put(o, "\n", 1);
    used += head_len;
  }
  return used;
}

static void finish(struct conn *c) {
  close(c->fd);
  free(c->held_in);
  free(c->held_out);
  free(c);
}

// Writes what the socket takes; keeps the rest. 0 when the client has gone.
static int send_out(struct conn *c, const char *data, size_t n) {
  ssize_t w = n ? send(c->fd, data, n, MSG_DONTWAIT | MSG_NOSIGNAL) : 0;
  if (w < 0 && errno != EAGAIN)
    return 0;
  if (w < 0)
    w = 0;
  size_t left = n - (size_t)w;
  if (left) {
    char *kept = malloc(left);
    if (!kept)
      abort();
    memcpy(kept, data + w, left);
    free(c->held_out);
    c->held_out = kept;
    c->held_out_len = left;
  } else {
    free(c->held_out);
    c->held_out = NULL;
    c->held_out_len = 0;
  }
  return 1;
}

// Reads until the socket is empty, answering as it goes. 0 when the connection is over.
static int serve(struct conn *c, char *buf, struct out *o) {
  if (c->held_out_len) {
    char *pending = c->held_out;
    size_t len = c->held_out_len;
    c->held_out = NULL;
    c->held_out_len = 0;
    int ok = send_out(c, pending, len);
    free(pending);
    if (!ok)
      return 0;
    if (c->held_out_len)
      return 1; // the next writable edge brings it back
  }
  for (;;) {
    if (c->closing)
      return c->held_out_len > 0;
    ssize_t n = recv(c->fd, buf, read_size, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN))
      return 0;
    if (n < 0)
      return 1;
    const char *in = buf;
    size_t len = (size_t)n;
    if (c->held_in_len) {
      c->held_in = realloc(c->held_in, c->held_in_len + len);
      if (!c->held_in)
        abort();
      memcpy(c->held_in + c->held_in_len, buf, len);
      c->held_in_len += len;
      in = c->held_in;
      len = c->held_in_len;
    }
    refresh_date();
    o->len = 0;
    size_t used = answer(c, in, len, o);
    if (in == buf) {
      if (used < len) {
        c->held_in = malloc(len - used);
        if (!c->held_in)
          abort();
        memcpy(c->held_in, buf + used, len - used);
        c->held_in_len = len - used;
      }
    } else {
      memmove(c->held_in, c->held_in + used, len - used);
      c->held_in_len = len - used;
      if (!c->held_in_len) {
        free(c->held_in);
        c->held_in = NULL;
      }
    }
    if (!send_out(c, o->data, o->len))
      return 0;
    if (!c->no_delay && !c->closing) {
      int on = 1;
      setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      c->no_delay = 1;
    }
    if (c->held_out_len)
      return 1;
    if ((size_t)n < read_size && !c->closing)
      return 1; // a short read emptied the socket
  }
}

static int listen_socket(void) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof a) != 0 || listen(fd, 4096) != 0) {
    perror("floor: listen");
    exit(1);
  }
  return fd;
}

static void *worker(void *arg) {
  int listener = (int)(long)arg;
  int ep = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event ev = {.events = EPOLLIN, .data.ptr = NULL};
  epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  char *buf = malloc(read_size);
  struct out o = {0};
  struct epoll_event events[max_events];
  for (;;) {
    int n = epoll_wait(ep, events, max_events, -1);
    for (int i = 0; i < n; ++i) {
      struct conn *c = events[i].data.ptr;
      if (!c) {
        for (;;) {
          int fd = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0)
            break;
          c = calloc(1, sizeof *c);
          c->fd = fd;
          struct epoll_event cev = {.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET,
                                    .data.ptr = c};
          epoll_ctl(ep, EPOLL_CTL_ADD, fd, &cev);
          if (!serve(c, buf, &o)) // the request is usually there already
            finish(c);
        }
        continue;
      }
      if (!serve(c, buf, &o))
        finish(c);
    }
  }
  return NULL;
}

int main(int argc, char **argv) {
  port = argc > 1 ? atoi(argv[1]) : 8082;
  use_lock = !(argc > 2 && strcmp(argv[2], "nolock") == 0);
  cpu_set_t set;
  int threads = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  pthread_t t;
  for (int i = 1; i < threads; ++i)
    pthread_create(&t, NULL, worker, (void *)(long)listen_socket());
  worker((void *)(long)listen_socket());
  return 0;
}
