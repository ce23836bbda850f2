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
#include <vector>

#include <nlohmann/json.hpp>

#include "module_session.h"

namespace QuillTool {

class RequestHandler {
 public:
  // `data_dir`: the data folder the session's module saves in; `err` hears
  // what a requested start or stop did that the user must know (see
  // life_cycle.h). REQUIRES: `session` and `err` outlive the handler.
  RequestHandler(ModuleSession& session, const std::string& data_dir, std::ostream& err)
      : session_(session), data_dir_(data_dir), err_(err) {}

  // The response to the request on line `line_number` (counted from 1).
  nlohmann::ordered_json handle_line(const std::string& line, uint64_t line_number);

  // Whether the save of a requested stop failed (reported on `err`): what
  // was resolved before it is lost, whatever later saves do.
  bool save_failed() const { return save_failed_; }
  // Why a requested start held the database in place, in words (see
  // StartWatch::held_cause); "" when none did. Once one has, the module runs
  // on empty stores in the file's place: the run answers no more requests.
  const std::string& held_cause() const { return held_cause_; }

 private:
  nlohmann::ordered_json handle_request(const nlohmann::ordered_json& request);
  nlohmann::ordered_json handle_resolve(const nlohmann::ordered_json& request);
  nlohmann::ordered_json handle_get(const nlohmann::ordered_json& request);
  nlohmann::ordered_json handle_count(const nlohmann::ordered_json& request);
  nlohmann::ordered_json handle_merge(const nlohmann::ordered_json& request);
  nlohmann::ordered_json handle_describe(const nlohmann::ordered_json& request);
  nlohmann::ordered_json handle_module(const nlohmann::ordered_json& request);
  nlohmann::ordered_json handle_restart(const nlohmann::ordered_json& request);

  ZOR::Comm::Interfaces::IQuill& require_service();
  // The module's start and stop, with what the user must know of them.
  bool start_module();
  bool stop_module();

  ModuleSession& session_;
  std::string data_dir_;
  std::ostream& err_;
  bool save_failed_ = false;
  std::string held_cause_;
};

// Why the module refused a call: the level-5 entries it wrote, in words.
std::string refusal_reason(const std::vector<LoggedEntry>& entries);

// The reason of a refused resolve whose entity has no value at all.
inline constexpr const char* kNoFieldSet =
    "no field is set (null, an empty string and an empty list set nothing, and aliases alone "
    "do not count)";

// True when `line` holds nothing but white space; such lines get no response.
bool is_blank(const std::string& line);

// `response` as one line of JSON (invalid UTF-8 in texts replaced).
std::string to_line(const nlohmann::ordered_json& response);

}  // namespace QuillTool

#endif  // QUILL_TOOLS_REQUEST_HANDLER_H_
