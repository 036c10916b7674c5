// LD_PRELOAD shim for the profiling script: counts malloc/calloc/realloc calls and the bytes
// asked for, and rewrites the totals into $MALLOC_COUNT_FILE every 100 ms, so that a script
// can read the counts before and after a load run without stopping the process.
//
//   gcc -O2 -shared -fPIC -o malloc_count.so malloc_count.c -ldl -lpthread
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static atomic_ulong calls, bytes;
static void* (*real_malloc)(size_t);
static void* (*real_calloc)(size_t, size_t);
static void* (*real_realloc)(void*, size_t);

// dlsym itself may call calloc before the real one is known: serve it from a static pool.
static char early[4096];
static size_t early_used;

static void* early_alloc(size_t n) {
  n = (n + 15) & ~(size_t)15;
  if (early_used + n > sizeof early) return NULL;
  void* p = early + early_used;
  early_used += n;
  return p;
}

static void resolve(void) {
  if (real_malloc) return;
  real_calloc = dlsym(RTLD_NEXT, "calloc");
  real_realloc = dlsym(RTLD_NEXT, "realloc");
  real_malloc = dlsym(RTLD_NEXT, "malloc");
}

void* malloc(size_t n) {
  if (!real_malloc) resolve();
  if (!real_malloc) return early_alloc(n);
  atomic_fetch_add_explicit(&calls, 1, memory_order_relaxed);
  atomic_fetch_add_explicit(&bytes, n, memory_order_relaxed);
  return real_malloc(n);
}

void* calloc(size_t a, size_t b) {
  if (!real_calloc) {
    void* p = early_alloc(a * b);
    if (p) memset(p, 0, a * b);
    return p;
  }
  atomic_fetch_add_explicit(&calls, 1, memory_order_relaxed);
  atomic_fetch_add_explicit(&bytes, a * b, memory_order_relaxed);
  return real_calloc(a, b);
}

void* realloc(void* p, size_t n) {
  if (!real_realloc) resolve();
  atomic_fetch_add_explicit(&calls, 1, memory_order_relaxed);
  atomic_fetch_add_explicit(&bytes, n, memory_order_relaxed);
  return real_realloc(p, n);
}

void free(void* p) {
  static void (*real_free)(void*);
  if ((char*)p >= early && (char*)p < early + sizeof early) return;
  if (!real_free) real_free = dlsym(RTLD_NEXT, "free");
  real_free(p);
}

// Written beside the target and renamed over it, so that a reader never sees half a line.
static void* writer(void* arg) {
  const char* path = arg;
  char line[128], tmp[4096];
  snprintf(tmp, sizeof tmp, "%s.tmp", path);
  struct timespec tick = {0, 100 * 1000 * 1000};
  for (;;) {
    int n = snprintf(line, sizeof line, "calls=%lu bytes=%lu\n", atomic_load(&calls), atomic_load(&bytes));
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      int ok = write(fd, line, (size_t)n) == n;
      close(fd);
      if (ok) rename(tmp, path);
    }
    nanosleep(&tick, NULL);
  }
  return NULL;
}

__attribute__((constructor)) static void start(void) {
  resolve();
  const char* path = getenv("MALLOC_COUNT_FILE");
  if (!path) return;
  pthread_t t;
  if (pthread_create(&t, NULL, writer, (void*)path) == 0) pthread_detach(t);
}
