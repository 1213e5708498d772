// The undo journal of a flush. Before a flush overwrites, lengthens, cuts, replaces or
// removes a file of a table directory, it saves what the change destroys in a journal
// beside the table; when the flush is complete (its synchronisation record included)
// the journal is removed. A flush cut short, its process killed in the middle, leaves
// the journal behind: the next open of the table, by any process, plays it back from the
// last entry to the first and finds exactly the table as it was before that flush.
//
//   {dir}/.tavorine-journal        hidden, so copies and other programs pass it over
//
//   header  8 bytes  "TVJRNL" 03 0A
//           4 bytes  u32 process id of the writer
//           8 bytes  u64 device of the table directory
//           8 bytes  u64 inode of the table directory
//           4 bytes  u32 length R of the record below; FF FF FF FF: table.lock had none
//           R bytes  the table.lock synchronisation record the flush found, its row
//                    count set to 0
//   entries, one after the other (numbers little-endian):
//           1 byte   kind: 1 size, 2 bytes, 3 backup, 4 absent, 5 content, 6 commit,
//                    7 hole
//           2 bytes  u16 n, then n bytes: the file's name inside the directory
//           8 bytes  u64 a      size: the file's size before; bytes, hole: the offset;
//                               content: the file's permission bits
//           8 bytes  u64 b      the payload's length (0 for absent)
//           b bytes  size: u64 device, u64 inode of the file; bytes: the saved bytes;
//                    backup: u64 device, u64 inode of the backup, then its file name;
//                    content: the whole replaced file; commit: the flush's 16-byte
//                    mark, then the record it is about to write in table.lock
//                    (name "table.lock", a 0); hole: u64 length of the hole
//
// Playing an entry back: size cuts (or lengthens) the file to a; bytes writes the saved
// bytes at a; hole punches the range again (a range of the file that was a hole is noted
// so, not copied, so that undoing a write into it needs no block the file did not already
// have: the undo works on a full disk); backup renames the backup (a hard link of the
// replaced file, made after its entry and before the rename or removal that replaced it)
// over the name, or removes it when the name still is that file, and passes over a
// backup never made; absent removes
// a file that the flush created; content puts a small replaced file back whole (through a
// temporary and a rename; its blocks of zeros left as holes). An entry cut off by the end of the file (the writer killed
// while appending it) is passed over: the change it guards had not begun. Earlier builds
// linked a backup before its entry: a file changed in place whose second link is such a
// backup of the journal's own writer loses that link before play-back.
//
// The commit entry is appended once the flush has made every other change, just before
// it writes its new record, and the flush writes its mark (random bytes) right after the
// record in the same write, where no reader of table.lock looks. table.lock holding
// exactly the noted record followed by the mark means that this flush wrote its record
// and was killed only before it removed its journal, which then goes quietly (with the
// backups it names): nothing played back, nothing set aside. The record alone would not
// tell: another program that commits after this writer died between its note and its
// record raises the same modify counter from the same record and may well write the
// same bytes, but it writes no mark; and any later flush raises the counter again.
// A journal of version 2 (before the commit entry) is not one of this version and is
// set aside: no other program writes our journal, and only our own earlier builds wrote
// that version.
//
// A journal is played back only when it belongs to the table as it is now: the same
// directory (not a copy), the same record but for its row count (no flush completed
// since: neither this one, whose last step is its new record, nor another program's,
// which knows nothing of the journal), every file it changed in place still the file it
// saved (device and inode), every backup the file it linked. One that does not belong is
// renamed to "tavorine-journal-set-aside-{time}-{pid}" and noted, never played. Playback
// holds table.lock's write lock and first checks that every entry can be applied (files
// changed in place regular, writable and of one link, offsets within the saved sizes);
// otherwise nothing is changed. A restored file gets no permission bit the file at its
// name (or table.dat) does not have.
//
// While its flush runs the writer holds an open-file-description lock on the journal;
// a process that finds a journal takes that lock (waiting while the writer lives, as its
// lock options allow), and plays the journal back only when it is still the file at the
// journal's name: a writer that completed removed it first. The journal's own writes and
// the saved bytes are not synced: they protect against the writer's death, for which the
// kernel's page cache keeps every write in the order made (the commit entry is in it
// before the record is written), not against a lost machine. A commit entry lost with
// the machine while its record reached the disk leaves a journal that is set aside.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "result.hpp"
#include "table/lockfile.hpp"
#include "values/datafile.hpp"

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
  Result<std::optional<std::uint64_t>, datafile::OsError> saved_up_to(int fd) override;

  // The flush has made every change but its new table.lock record, `record` as encoded
  // there, which it writes next, followed by the mark given: noted so that a writer
  // killed after writing them and before commit is seen to have completed.
  Result<std::vector<std::uint8_t>, datafile::OsError> note_commit(std::span<const std::uint8_t> record);
  // The flush is complete: the journal goes, then the backups of replaced files.
  void commit();
  // For a flush that writes no table.lock record (no lock file, or one it may not
  // write): nothing but the journal's removal tells that it completed, and a journal
  // left behind would be played back by the next opener, undoing the flush. Removes the
  // journal now; an error leaves it in place for roll_back.
  Status<datafile::OsError> remove();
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
  std::optional<std::vector<std::uint8_t>> record_;  // the table's record as bound (mismatch())
  std::string real_dir_;  // dir_ as /proc shows the paths of open files
  datafile::Fd fd_;       // the journal, once started
  std::uint64_t end_ = 0;
  std::map<std::pair<dev_t, ino_t>, std::optional<File>> files_;  // none: not a file of the table
  std::set<std::string> replaced_;   // names backed up or noted absent
  std::vector<std::string> backups_;
  std::optional<std::pair<dev_t, ino_t>> registered_;
  bool done_ = false;
  bool removed_ = false;  // the journal's name is gone (remove)
};

// How a recovery may wait and lock.
struct Recovery {
  // The caller's lock file of the directory; none: one is attached for the play-back.
  std::shared_ptr<lockfile::posix::LockFile> lock;
  bool write_held = false;  // the caller holds the table's write lock (a flush)
  bool wait = true;         // false: never waits for another process (the mode nolock)
  std::uint32_t maxwait = 0;  // seconds a wait may last; 0: without limit
  bool reader = true;         // a caller that only reads may go on while another flushes
};

// Plays back the journal that a writer of `dir` left when it died in its flush, if there
// is one and it belongs to the table as it is now (see the header comment); one that
// does not is set aside under a visible name with a note (take_notes). While its writer
// still flushes, waits as `how` says; a caller that does not wait reads the table as it
// is. Nothing to do (the usual case) costs one failed stat. The text of a failure says
// what could not be undone (nothing is changed when an entry cannot be applied); the
// table should not be read then.
Status<std::string> recover(const std::string& dir, const Recovery& how = {});

// The notes of journals set aside by this thread since the last call, for the caller to
// show (the Python layer turns them into warnings).
std::vector<std::string> take_notes();

}  // namespace tavorine::journal
