// A second process for the table.lock tests. Started with a table directory; reads one
// command per line on standard input and answers one line on standard output:
//
//   classic read|write|unlock START LEN   a classic fcntl record lock, never waiting,
//                                         as other programs take them: granted | refused
//   acquire read|write N                  through this library's lock file: acquired |
//                                         refused | error TEXT (N = 0 waits)
//   release                               gives the library lock back: ok
//   exit                                  ends the process
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "table/lockfile.hpp"

using namespace tavorine::lockfile;

namespace {

void answer(const std::string& line) {
  std::cout << line << std::endl;  // flushed: the test waits for it
}

std::string classic(int fd, const std::string& kind, long start, long len) {
  struct flock fl {};
  fl.l_type = kind == "read" ? F_RDLCK : kind == "write" ? F_WRLCK : F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  if (::fcntl(fd, F_SETLK, &fl) == 0) return "granted";
  if (errno == EAGAIN || errno == EACCES) return "refused";
  return "error " + std::to_string(errno);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  const int classic_fd = ::open((dir + "/table.lock").c_str(), O_RDWR);
  if (classic_fd < 0) return 3;
  posix::LockHold hold;

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command, kind;
    words >> command >> kind;
    if (command == "classic") {
      long start = 0, len = 0;
      words >> start >> len;
      answer(classic(classic_fd, kind, start, len));
    } else if (command == "acquire") {
      std::uint32_t attempts = 1;
      words >> attempts;
      if (!hold.file()) {
        auto file = posix::attach(dir, 5, LockMode::Auto, false);
        if (!file) {
          answer("error " + file.error().message());
          continue;
        }
        hold = posix::LockHold(*file);
      }
      auto got = hold.acquire(kind == "write", attempts);
      answer(!got ? "error " + got.error().message() : *got ? "acquired" : "refused");
    } else if (command == "release") {
      auto done = hold.release();
      answer(done ? "ok" : "error " + done.error().message());
    } else if (command == "exit") {
      return 0;
    } else {
      answer("unknown command");
    }
  }
  return 0;
}
