/* A preloaded shim for the crash tests: once armed, it counts the calls that change
 * files (renames, links, removals, directories made and removed, positioned writes, size
 * changes, plain writes) and kills the process with SIGKILL at the n-th, before that call
 * is made, as a crash at that point would. Unarmed, every call goes straight through.
 *
 *   killshim_arm(kinds, n)   start counting the calls of `kinds` (the bits below) and
 *                            kill at the n-th (n <= 0: never)
 *   killshim_signal(sig)     the signal sent at the n-th call (SIGKILL unless set; a
 *                            SIGSTOP holds the process there, alive, until continued)
 *   killshim_count()         the calls counted since arming
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

enum { kNames = 1, kPwrite = 2, kResize = 4, kWrite = 8 };

static unsigned armed_kinds;
static long kill_at;
static long counted;
static int kill_signal = SIGKILL;

void killshim_signal(int sig) { kill_signal = sig; }

void killshim_arm(unsigned kinds, long n) {
  counted = 0;
  kill_at = n;
  armed_kinds = kinds;
}

long killshim_count(void) { return counted; }

static void tick(unsigned kind) {
  if ((armed_kinds & kind) == 0) return;
  if (++counted == kill_at) kill(getpid(), kill_signal);
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

int rename(const char* a, const char* b) {
  tick(kNames);
  return NEXT(rename)(a, b);
}
int renameat(int fa, const char* a, int fb, const char* b) {
  tick(kNames);
  return NEXT(renameat)(fa, a, fb, b);
}
int renameat2(int fa, const char* a, int fb, const char* b, unsigned flags) {
  tick(kNames);
  return NEXT(renameat2)(fa, a, fb, b, flags);
}
int unlink(const char* a) {
  tick(kNames);
  return NEXT(unlink)(a);
}
int unlinkat(int fd, const char* a, int flags) {
  tick(kNames);
  return NEXT(unlinkat)(fd, a, flags);
}
int link(const char* a, const char* b) {
  tick(kNames);
  return NEXT(link)(a, b);
}
int linkat(int fa, const char* a, int fb, const char* b, int flags) {
  tick(kNames);
  return NEXT(linkat)(fa, a, fb, b, flags);
}
int mkdir(const char* a, mode_t mode) {
  tick(kNames);
  return NEXT(mkdir)(a, mode);
}
int mkdirat(int fd, const char* a, mode_t mode) {
  tick(kNames);
  return NEXT(mkdirat)(fd, a, mode);
}
int rmdir(const char* a) {
  tick(kNames);
  return NEXT(rmdir)(a);
}
ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  tick(kPwrite);
  return NEXT(pwrite)(fd, buf, n, at);
}
ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t at) {
  tick(kPwrite);
  return NEXT(pwrite64)(fd, buf, n, at);
}
ssize_t pwritev(int fd, const struct iovec* v, int n, off_t at) {
  tick(kPwrite);
  return NEXT(pwritev)(fd, v, n, at);
}
ssize_t pwritev64(int fd, const struct iovec* v, int n, off64_t at) {
  tick(kPwrite);
  return NEXT(pwritev64)(fd, v, n, at);
}
int ftruncate(int fd, off_t n) {
  tick(kResize);
  return NEXT(ftruncate)(fd, n);
}
int ftruncate64(int fd, off64_t n) {
  tick(kResize);
  return NEXT(ftruncate64)(fd, n);
}
int fallocate(int fd, int mode, off_t at, off_t n) {
  tick(kResize);
  return NEXT(fallocate)(fd, mode, at, n);
}
int fallocate64(int fd, int mode, off64_t at, off64_t n) {
  tick(kResize);
  return NEXT(fallocate64)(fd, mode, at, n);
}
ssize_t write(int fd, const void* buf, size_t n) {
  tick(kWrite);
  return NEXT(write)(fd, buf, n);
}
ssize_t writev(int fd, const struct iovec* v, int n) {
  tick(kWrite);
  return NEXT(writev)(fd, v, n);
}
ssize_t copy_file_range(int in, off64_t* in_at, int out, off64_t* out_at, size_t n, unsigned flags) {
  tick(kWrite);
  return NEXT(copy_file_range)(in, in_at, out, out_at, n, flags);
}
