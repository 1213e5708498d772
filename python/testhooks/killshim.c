/* A preloaded shim for the crash and fault tests: once armed, it counts the calls that
 * change files (renames, links, removals, directories made and removed, positioned
 * writes, size changes, plain writes, and with their own bits syncs and opens that may
 * create a file) and, at the n-th,
 * before that call is made, either kills the process with SIGKILL, as a crash at that
 * point would, or (in the fault mode) makes that one call fail with an error number, as
 * a full disk or a failing device would, without making it. Unarmed, every call goes
 * straight through.
 *
 *   killshim_arm(kinds, n)   start counting the calls of `kinds` (the bits below) and
 *                            kill (or fail) at the n-th (n <= 0: never)
 *   killshim_signal(sig)     the signal sent at the n-th call (SIGKILL unless set; a
 *                            SIGSTOP holds the process there, alive, until continued)
 *   killshim_fail(err)       err > 0: the n-th call fails with errno err instead (ENOSPC,
 *                            EIO, EDQUOT, ...) and the process goes on; 0: kill again
 *   killshim_failed()        how many calls the fault mode made fail since arming
 *   killshim_count()         the calls counted since arming
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

enum { kNames = 1, kPwrite = 2, kResize = 4, kWrite = 8, kSync = 16, kCreate = 32 };

static unsigned armed_kinds;
static long kill_at;
static long counted;
static int kill_signal = SIGKILL;
static int fail_errno;
static long failed;

void killshim_signal(int sig) { kill_signal = sig; }

void killshim_fail(int err) { fail_errno = err; }

void killshim_arm(unsigned kinds, long n) {
  counted = 0;
  failed = 0;
  kill_at = n;
  armed_kinds = kinds;
}

long killshim_count(void) { return counted; }

long killshim_failed(void) { return failed; }

/* Counts a call of `kind`; nonzero when the call is to fail (errno then set). */
static int tick(unsigned kind) {
  if ((armed_kinds & kind) == 0) return 0;
  if (++counted != kill_at) return 0;
  if (fail_errno == 0) {
    kill(getpid(), kill_signal);
    return 0;
  }
  ++failed;
  errno = fail_errno;
  return 1;
}

/* Makes the call unless the fault mode fails it, returning -1 then. */
#define CALL(kind, name, ...) (tick(kind) ? -1 : NEXT(name)(__VA_ARGS__))

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

int rename(const char* a, const char* b) {
  return CALL(kNames, rename, a, b);
}
int renameat(int fa, const char* a, int fb, const char* b) {
  return CALL(kNames, renameat, fa, a, fb, b);
}
int renameat2(int fa, const char* a, int fb, const char* b, unsigned flags) {
  return CALL(kNames, renameat2, fa, a, fb, b, flags);
}
int unlink(const char* a) {
  return CALL(kNames, unlink, a);
}
int unlinkat(int fd, const char* a, int flags) {
  return CALL(kNames, unlinkat, fd, a, flags);
}
int link(const char* a, const char* b) {
  return CALL(kNames, link, a, b);
}
int linkat(int fa, const char* a, int fb, const char* b, int flags) {
  return CALL(kNames, linkat, fa, a, fb, b, flags);
}
int mkdir(const char* a, mode_t mode) {
  return CALL(kNames, mkdir, a, mode);
}
int mkdirat(int fd, const char* a, mode_t mode) {
  return CALL(kNames, mkdirat, fd, a, mode);
}
int rmdir(const char* a) {
  return CALL(kNames, rmdir, a);
}
ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  return CALL(kPwrite, pwrite, fd, buf, n, at);
}
ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t at) {
  return CALL(kPwrite, pwrite64, fd, buf, n, at);
}
ssize_t pwritev(int fd, const struct iovec* v, int n, off_t at) {
  return CALL(kPwrite, pwritev, fd, v, n, at);
}
ssize_t pwritev64(int fd, const struct iovec* v, int n, off64_t at) {
  return CALL(kPwrite, pwritev64, fd, v, n, at);
}
int ftruncate(int fd, off_t n) {
  return CALL(kResize, ftruncate, fd, n);
}
int ftruncate64(int fd, off64_t n) {
  return CALL(kResize, ftruncate64, fd, n);
}
int fallocate(int fd, int mode, off_t at, off_t n) {
  return CALL(kResize, fallocate, fd, mode, at, n);
}
int fallocate64(int fd, int mode, off64_t at, off64_t n) {
  return CALL(kResize, fallocate64, fd, mode, at, n);
}
ssize_t write(int fd, const void* buf, size_t n) {
  return CALL(kWrite, write, fd, buf, n);
}
ssize_t writev(int fd, const struct iovec* v, int n) {
  return CALL(kWrite, writev, fd, v, n);
}
ssize_t copy_file_range(int in, off64_t* in_at, int out, off64_t* out_at, size_t n, unsigned flags) {
  return CALL(kWrite, copy_file_range, in, in_at, out, out_at, n, flags);
}
int fsync(int fd) { return CALL(kSync, fsync, fd); }
int fdatasync(int fd) { return CALL(kSync, fdatasync, fd); }

/* Opens that may create a file (O_CREAT, O_TMPFILE): a full disk or quota refuses the
 * new inode. The mode argument is there only with those flags. The _2 forms are the
 * ones fortified code calls. O_TMPFILE holds the bit of O_DIRECTORY: it is tested whole. */
#define MAY_CREATE(flags) (((flags) & O_CREAT) != 0 || ((flags) & O_TMPFILE) == O_TMPFILE)
#define MODE_OF(flags) \
  mode_t mode = 0; \
  if (MAY_CREATE(flags)) { \
    va_list args; \
    va_start(args, flags); \
    mode = va_arg(args, mode_t); \
    va_end(args); \
  }
#define CREATING(flags) (MAY_CREATE(flags) ? kCreate : 0)
int open(const char* a, int flags, ...) {
  MODE_OF(flags)
  return CALL(CREATING(flags), open, a, flags, mode);
}
int open64(const char* a, int flags, ...) {
  MODE_OF(flags)
  return CALL(CREATING(flags), open64, a, flags, mode);
}
int openat(int fd, const char* a, int flags, ...) {
  MODE_OF(flags)
  return CALL(CREATING(flags), openat, fd, a, flags, mode);
}
int openat64(int fd, const char* a, int flags, ...) {
  MODE_OF(flags)
  return CALL(CREATING(flags), openat64, fd, a, flags, mode);
}
int __open_2(const char* a, int flags);
int __open64_2(const char* a, int flags);
int __openat_2(int fd, const char* a, int flags);
int __openat64_2(int fd, const char* a, int flags);
int __open_2(const char* a, int flags) { return CALL(CREATING(flags), __open_2, a, flags); }
int __open64_2(const char* a, int flags) { return CALL(CREATING(flags), __open64_2, a, flags); }
int __openat_2(int fd, const char* a, int flags) { return CALL(CREATING(flags), __openat_2, fd, a, flags); }
int __openat64_2(int fd, const char* a, int flags) { return CALL(CREATING(flags), __openat64_2, fd, a, flags); }
