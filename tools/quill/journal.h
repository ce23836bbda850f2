// QuillTool::Journal: the story of every merge. With --journal, `run` and
// `resolve` append to DIR/quill/journal.jsonl one JSON line for each resolve
// that created a record, absorbed records or evicted records (a match that
// changes no record writes none):
//   {"entry":N,"time":"2027-01-04T03:30:00Z","source":"resolve","line":L,
//    "id":ID,"outcome":{...},"ties":[...],"entity":{...}}
// "entry" counts the journal's lines from 1, "line" the command's input
// lines, "outcome" is the response's (insight_json.h), "ties" the values that
// tied each absorbed record, "entity" the input entity as the protocol
// writes it. `quill why ID` reads it back (why.h). The format is documented
// in doc/protocol.md.
// Thread-safety: none; one journal per command.
#ifndef QUILL_TOOLS_JOURNAL_H_
#define QUILL_TOOLS_JOURNAL_H_

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "insight_json.h"

namespace QuillTool {

// DIR/quill/journal.jsonl.
std::string journal_file(const std::string& data_dir);

class Journal {
 public:
  Journal() = default;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  ~Journal();

  // Opens the journal for appending (made 0600 when missing; a link in its
  // place is refused), counting the entries it holds. False with one line
  // on `err`. REQUIRES: the data folder's lock is held.
  bool open(const std::string& data_dir, const char* source, std::ostream& err);
  bool is_open() const { return fd_ >= 0; }

  // Appends the entry of a resolve of `entity`, input line `line`, that
  // gave `outcome`, when it changed records. The entries are written in
  // blocks of kBlockBytes, and the rest by flush, which the command calls
  // before its module stops (the database keeps nothing of the run before
  // that either) and the destructor calls as well. False when a write
  // failed: the journal then writes nothing more.
  bool record(uint64_t line, const InsightEntity& entity, const Insight::Outcome& outcome);
  bool flush();
  static constexpr size_t kBlockBytes = size_t{1} << 16;

  // Whether `outcome` is one the journal keeps.
  static bool kept(const Insight::Outcome& outcome);

  uint64_t bytes_written() const { return bytes_written_; }

 private:
  int fd_ = -1;
  bool failed_ = false;
  const char* source_ = "";
  uint64_t entries_ = 0;
  uint64_t bytes_written_ = 0;
  std::string text_;  // the entries not written yet
  // The time of the last entry, and its text.
  int64_t time_ = -1;
  std::string time_text_;
};

}  // namespace QuillTool

#endif  // QUILL_TOOLS_JOURNAL_H_
