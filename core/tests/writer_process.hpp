// A second process for the tests of locking: it holds table.lock's write lock until the
// test lets it go.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace tavorine::testing {

// A second process holding the write lock of table.lock until told to let go; it runs
// `flush` (a stand-in for a writer's flush) just before letting go.
class WriterProcess {
 public:
  explicit WriterProcess(const std::string& lock_path, std::function<void()> flush = {}) {
    int ready[2], go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(lock_path.c_str(), O_RDWR);
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = 0;
      fl.l_len = 1;
      const bool locked = fd >= 0 && ::fcntl(fd, F_SETLKW, &fl) == 0;
      char byte = locked ? 1 : 0;
      (void)!::write(ready[1], &byte, 1);
      (void)!::read(go[0], &byte, 1);
      if (flush) flush();
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    go_ = go[1];
    char byte = 0;
    if (::read(ready[0], &byte, 1) != 1 || byte != 1) throw std::runtime_error("writer did not lock");
    ::close(ready[0]);
  }
  void release() {
    if (go_ < 0) return;
    char byte = 1;
    (void)!::write(go_, &byte, 1);
    ::close(go_);
    go_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ~WriterProcess() { release(); }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
};

}  // namespace tavorine::testing
