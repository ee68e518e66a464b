/* Preloaded into lom by tests: stops lom at a chosen step of sharing its
 * history. Before a rename or hard link whose target contains the text
 * LOM_TEST_STOP_AT, or before an HTTP request whose first line contains
 * it, the process kills itself with SIGKILL, or, when LOM_TEST_STOP_HOW is
 * "pause", stops itself with SIGSTOP until the test lets it go on (so that
 * two pushes can be lined up at the same step; its pid is written first
 * to the file LOM_TEST_STOP_PIDFILE names). The first match acts; later
 * ones pass. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <unistd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>

static int done = 0;

static void stop_if(const char* text, size_t len) {
  const char* want = getenv("LOM_TEST_STOP_AT");
  if (done || want == NULL || *want == '\0' || text == NULL) return;
  if (memmem(text, len, want, strlen(want)) == NULL) return;
  done = 1;
  const char* how = getenv("LOM_TEST_STOP_HOW");
  if (how == NULL || strcmp(how, "pause") != 0) raise(SIGKILL);
  const char* pidfile = getenv("LOM_TEST_STOP_PIDFILE");
  if (pidfile != NULL && *pidfile != '\0') {
    FILE* f = fopen(pidfile, "w");
    if (f != NULL) {
      fprintf(f, "%d\n", (int)getpid());
      fclose(f);
    }
  }
  raise(SIGSTOP);
}

static void stop_on_path(const char* to) {
  if (to != NULL) stop_if(to, strlen(to));
}

int rename(const char* from, const char* to) {
  int (*real)(const char*, const char*) = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  stop_on_path(to);
  return real(from, to);
}

int renameat(int fd1, const char* from, int fd2, const char* to) {
  int (*real)(int, const char*, int, const char*) =
      (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
  stop_on_path(to);
  return real(fd1, from, fd2, to);
}

int link(const char* from, const char* to) {
  int (*real)(const char*, const char*) = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "link");
  stop_on_path(to);
  return real(from, to);
}

/* Requests: the first line of what is sent, when it starts like one. */
ssize_t send(int fd, const void* buf, size_t len, int flags) {
  ssize_t (*real)(int, const void*, size_t, int) = (ssize_t(*)(int, const void*, size_t, int))dlsym(RTLD_NEXT, "send");
  const char* p = (const char*)buf;
  if (len > 4 && (memcmp(p, "GET ", 4) == 0 || memcmp(p, "PUT ", 4) == 0 || memcmp(p, "HEAD", 4) == 0)) {
    const char* eol = memchr(p, '\n', len);
    stop_if(p, eol ? (size_t)(eol - p) : len);
  }
  return real(fd, buf, len, flags);
}
