// QuillTool::RequestHandler: the request protocol of `quill run`. Each line of
// input is one JSON request; each answer is one JSON response carrying "ok"
// and "log" (the module's log entries written while the request ran). A line
// that is not a valid request is answered with "ok": false and an "error"
// naming the line number, and the run goes on. A response's keys are written
// in this order: "ok", the keys of the request kind ("id", "entity", "count",
// "fields" or "error"), then "log".
// Thread-safety: none.
#ifndef QUILL_TOOLS_REQUEST_HANDLER_H_
#define QUILL_TOOLS_REQUEST_HANDLER_H_

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "host_entity.h"
#include "insight_json.h"
#include "json_reader.h"
#include "json_writer.h"
#include "module_session.h"

namespace QuillTool {

class Journal;

class RequestHandler {
 public:
  // `data_dir`: the data folder the session's module saves in; `err` hears
  // what a requested start or stop did that the user must know (see
  // life_cycle.h). REQUIRES: `session` and `err` outlive the handler.
  RequestHandler(ModuleSession& session, const std::string& data_dir, std::ostream& err);

  // The response to the request on line `line_number` (counted from 1), as
  // one line of JSON without its line end; valid until the next call. The
  // handler keeps its storage from one line to the next. Line 0 is a request
  // given alone (not read from lines): its error names no line.
  const std::string& handle_line(std::string_view line, uint64_t line_number);

  // The response to line `line_number` refused for `why` without reading
  // it (a line longer than --max-line); as handle_line's.
  const std::string& refuse_line(uint64_t line_number, std::string_view why);

  // Appends the outcome of every resolve that changes records to `journal`
  // (null: none), naming the line of each. REQUIRES: it outlives the handler.
  void set_journal(Journal* journal) { journal_ = journal; }
  bool journal_failed() const { return journal_failed_; }

  // The "ok" of the last response.
  bool answered_ok() const { return ok_; }

  // Whether the save of a requested stop failed (reported on `err`): what
  // was resolved before it is lost, whatever later saves do.
  bool save_failed() const { return save_failed_; }
  // Why a requested start held the database in place, in words (see
  // StartWatch::held_cause); "" when none did. Once one has, the module runs
  // on empty stores in the file's place: the run answers no more requests.
  const std::string& held_cause() const { return held_cause_; }

 private:
  // Each handler sets ok_ and writes the keys that follow "ok" into body_
  // (as an object); or returns false for a request that is not valid, with
  // error_ saying why.
  bool handle_request(const JsonValue& request);
  // Reads {"entity", "reset"} of a resolve, find or explain request.
  bool read_entity_request(const JsonValue& request, HostEntity& entity,
                           ZOR::Comm::Interfaces::IQuill::FieldSet& reset);
  bool handle_resolve(const JsonValue& request);
  bool handle_find(const JsonValue& request, bool explain);
  // Appends a resolve's outcome to the journal, when there is one.
  void note_in_journal(const HostEntity& entity, const Insight::Outcome& outcome);
  bool handle_get(const JsonValue& request);
  bool handle_count(const JsonValue& request);
  bool handle_merge(const JsonValue& request);
  bool handle_describe(const JsonValue& request);
  bool handle_module(const JsonValue& request);
  bool handle_restart(const JsonValue& request);

  // False with error_ set when there is no module object.
  bool require_service();
  // The module's start and stop, with what the user must know of them.
  bool start_module();
  bool stop_module();
  // Sets error_ to `text` and returns false.
  bool refuse(std::string_view text);
  // The response line from ok_, body_, error_ and the log entries.
  void write_response(const std::vector<LoggedEntry>& entries);

  ModuleSession& session_;
  std::string data_dir_;
  std::ostream& err_;
  bool save_failed_ = false;
  JsonDocument document_;
  bool ok_ = false;
  bool has_error_ = false;
  std::string where_;  // "line N: "
  std::string body_;
  std::string error_;
  std::string scratch_;
  std::string response_;
  std::string held_cause_;
  Journal* journal_ = nullptr;
  bool journal_failed_ = false;
  uint64_t line_number_ = 0;
};

// Why the module refused a call: the level-5 and level-3 entries it wrote
// (refusals, and the limits it keeps), in words, appended to `out`.
void append_refusal_reason(std::string& out, const std::vector<LoggedEntry>& entries);

// The reason of a refused resolve whose entity has no value at all.
inline constexpr const char* kNoFieldSet =
    "no field is set (null, an empty string and an empty list set nothing, and aliases alone "
    "do not count)";

// The next line of `in`, up to its line feed or the end of the input, into
// `line` (without the line feed); false when the input has ended. Of a line
// longer than `max_bytes`, only the first `max_bytes` are kept, the rest is
// skipped, and `too_long` is set. Storage grows with the line kept alone.
bool read_bounded_line(std::istream& in, uint64_t max_bytes, std::string& line, bool& too_long);

// True when `line` holds nothing but white space; such lines get no response.
bool is_blank(std::string_view line);

// Appends `entries` to `out` as the "log" array of a response: each
// {"level", "file", "function", "message", "line", "text"} in that key order.
// `scratch`: where each entry's text is put together.
void write_log(JsonWriter& out, const std::vector<LoggedEntry>& entries, std::string& scratch);

}  // namespace QuillTool

#endif  // QUILL_TOOLS_REQUEST_HANDLER_H_
