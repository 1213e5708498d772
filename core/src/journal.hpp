// The undo journal of a flush. Before a flush overwrites, lengthens, cuts, replaces or
// removes a file of a table directory, it saves what the change destroys in a journal
// beside the table; when the flush is complete (its synchronisation record included)
// the journal is removed, and that removal is the moment the new table takes the old
// one's place. A flush cut short, its process killed in the middle, leaves the journal
// behind: the next open of the table, by any process, plays it back from the last entry
// to the first and finds exactly the table as it was before that flush.
//
//   {dir}/.tavorine-journal        hidden, so copies and other programs pass it over
//
//   header  8 bytes  "TVJRNL" 01 0A
//           4 bytes  u32 process id of the writer
//   entries, one after the other (numbers little-endian):
//           1 byte   kind: 1 size, 2 bytes, 3 backup, 4 absent, 5 content
//           2 bytes  u16 n, then n bytes: the file's name inside the directory
//           8 bytes  u64 a      size: the file's size before; bytes: the offset;
//                               content: the file's permission bits
//           8 bytes  u64 b      bytes: the length of the saved bytes; backup: the
//                               length of the backup's name; content: its length;
//                               otherwise 0
//           b bytes  bytes: the saved bytes; backup: the backup's file name;
//                               content: the whole replaced file
//
// Playing an entry back: size cuts (or lengthens) the file to a; bytes writes the saved
// bytes at a; backup renames the backup (a hard link of the replaced file, made before
// the rename or removal that replaced it) over the name; absent removes a file that the
// flush created; content puts a small replaced file back whole (through a temporary
// and a rename). An entry cut off by the end of the file (the writer killed while
// appending it) is passed over: the change it guards had not begun.
//
// While its flush runs the writer holds an open-file-description lock on the journal;
// a process that finds a journal takes that lock (waiting while the writer lives), and
// plays the journal back only when it is still the file at the journal's name: a writer
// that completed removed it first. The journal's own writes and the saved bytes are
// not synced: they protect against the writer's death, for which the kernel's page
// cache keeps every write in the order made, not against a lost machine.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "datafile.hpp"
#include "result.hpp"

namespace tavorine::journal {

inline constexpr std::string_view kJournalName = ".tavorine-journal";

// The journal of one flush of `dir`. Made the thread's undo log (datafile::UndoScope),
// it journals every change the flush makes; the journal file is made at the first one.
// REQUIRES: the flush holds the table's write lock, or is the only writer of `dir`.
class Journal final : public datafile::UndoLog {
 public:
  explicit Journal(std::string dir);
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  // Keeps what was written (commit) unless it was rolled back.
  ~Journal() override;

  Status<datafile::OsError> before_change(int fd, std::uint64_t offset, std::uint64_t length) override;
  Status<datafile::OsError> before_replace(const std::string& path) override;
  Status<datafile::OsError> before_create(const std::string& path) override;

  // The flush is complete: the journal goes, then the backups of replaced files.
  void commit();
  // The flush failed: its changes are played back now.
  Status<std::string> roll_back();

 private:
  struct File {
    std::string name;
    std::uint64_t size = 0;                        // when first touched
    std::map<std::uint64_t, std::uint64_t> saved;  // saved byte ranges, start -> end
  };

  Status<datafile::OsError> start();
  Status<datafile::OsError> append(std::uint8_t kind, const std::string& name, std::uint64_t a,
                                   std::span<const std::uint8_t> payload);
  // A bytes entry of `length` bytes at `at` of the open file `fd`, copied from it.
  Status<datafile::OsError> append_copy(const std::string& name, int fd, std::uint64_t at, std::uint64_t length);
  Result<File*, datafile::OsError> file_of(int fd);
  // The name of `path` inside the directory, when the journal is to keep that file.
  std::optional<std::string> name_of(const std::string& path);
  bool know_real_dir();
  void finish();

  std::string dir_;
  std::string real_dir_;  // dir_ as /proc shows the paths of open files
  datafile::Fd fd_;       // the journal, once started
  std::uint64_t end_ = 0;
  std::map<std::pair<dev_t, ino_t>, std::optional<File>> files_;  // none: not a file of the table
  std::set<std::string> replaced_;   // names backed up or noted absent
  std::vector<std::string> backups_;
  std::optional<std::pair<dev_t, ino_t>> registered_;
  bool done_ = false;
};

// Plays back the journal that a writer of `dir` left when it died in its flush, if there
// is one; waits while a writer of another process is still flushing. Nothing to do (the
// usual case) costs one failed stat. The text of a failure says what could not be
// undone; the table should not be read then.
Status<std::string> recover(const std::string& dir);

}  // namespace tavorine::journal
