// What the user must hear of the module's start and stop, wherever the host
// makes them (at the beginning and end of a command, or on a request of
// `quill run`): a database set aside or held in place at start, every
// level-5 entry of start, and a save at stop that failed. The module reports the save's result to
// nobody, so the host judges it from the entries the stop wrote.
// Thread-safety: none; used from the command's thread.
#ifndef QUILL_TOOLS_LIFE_CYCLE_H_
#define QUILL_TOOLS_LIFE_CYCLE_H_

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "data_folder.h"
#include "log_catalog.h"
#include "module_session.h"

namespace QuillTool {

// The entries' places and messages, joined by "; ".
std::string entries_text(const std::vector<LoggedEntry>& entries);

// Notes the data folder and the log just before a start; `report` then
// tells the user on `err` what that start did: a database set aside because
// it did not load, and every level-5 entry (unless --log printed them).
// The entries stay with the sink.
class StartWatch {
 public:
  explicit StartWatch(const std::string& data_dir);
  void report(std::ostream& err) const;
  // Why that start held the database in place (it could not be read, and
  // every save is refused until a start takes it in), in words; "" when it
  // held nothing. An entry the sink could not keep might have told of a
  // hold: that counts as one.
  std::string held_cause() const;

 private:
  std::string data_dir_;
  SetAsideFiles set_aside_;
  size_t mark_;
  uint64_t lost_before_;
};

// Notes the log just before a stop. The save of a stop that returned true
// failed when the stop wrote a level-5 entry or one the sink could not keep
// (every failure path of the save writes a level-5 entry; a save that
// succeeds writes none), or when no regular database file is there after it.
// The entries stay with the sink.
class SaveWatch {
 public:
  SaveWatch();
  // Why the save failed, or "" when it did not. REQUIRES: the stop that
  // followed construction returned true.
  std::string fault(const std::string& data_dir) const;

 private:
  size_t mark_;
  uint64_t lost_before_;
};

// "quill: the database was not saved: <why>" on `err`.
void report_unsaved(const std::string& why, std::ostream& err);

// "quill: DIR/quill/quill.db could not be read (<cause>); nothing was
// changed" on `err`: the command ends there, without answering from the
// empty stores the module runs on in the file's place.
void report_held(const std::string& data_dir, const std::string& cause, std::ostream& err);

}  // namespace QuillTool

#endif  // QUILL_TOOLS_LIFE_CYCLE_H_
