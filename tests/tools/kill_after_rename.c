/* Preloaded into lom by tests: renames the way the C library does, then
 * kills the process with SIGKILL right after a rename onto a file whose
 * name is LOM_TEST_KILL_AFTER_RENAME (the document): the state a kill
 * leaves between putting a rebuilt document in place and saving the
 * records that follow it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

int rename(const char* from, const char* to) {
  int (*real)(const char*, const char*) = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  int r = real(from, to);
  const char* want = getenv("LOM_TEST_KILL_AFTER_RENAME");
  if (r == 0 && want != NULL && *want != '\0') {
    const char* slash = strrchr(to, '/');
    const char* base = slash ? slash + 1 : to;
    if (strcmp(base, want) == 0) raise(SIGKILL);
  }
  return r;
}
