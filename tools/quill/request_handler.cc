// The request protocol of `quill run`.

#include "request_handler.h"

#include <initializer_list>
#include <istream>
#include <new>
#include <string_view>

#include "entity_json.h"
#include "host_entity.h"
#include "insight_json.h"
#include "journal.h"
#include "life_cycle.h"
#include "quill/log.h"

namespace QuillTool {
namespace {

using FieldSet = ZOR::Comm::Interfaces::IQuill::FieldSet;

// The storage a response line keeps from the start, so that the answers
// of the common requests never grow it after the module's call.
constexpr size_t kResponseReserve = 16 * 1024;

// The first key of `request` that is not "op" nor one of `allowed`; false
// when there is none.
bool unknown_key(const JsonValue& request, std::initializer_list<std::string_view> allowed,
                 std::string_view& unknown) {
  JsonValue key = request.first();
  for (uint32_t m = 0; m < request.size(); ++m, key = key.next().next()) {
    const std::string_view name = key.string();
    if (name == "op") continue;
    bool known = false;
    for (std::string_view allowed_key : allowed) known = known || name == allowed_key;
    if (!known) {
      unknown = name;
      return true;
    }
  }
  return false;
}

}  // namespace

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

bool read_bounded_line(std::istream& in, uint64_t max_bytes, std::string& line, bool& too_long) {
  line.clear();
  too_long = false;
  // As every input of the stream: its tied output (the answers) is flushed
  // first, so that a caller waiting for the answers gets them.
  const std::istream::sentry ready(in, true);
  std::streambuf* buffer = in.rdbuf();
  if (!ready || buffer == nullptr) {
    in.setstate(std::ios::failbit);
    return false;
  }
  bool any = false;
  for (;;) {
    const int c = buffer->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      in.setstate(any ? std::ios::eofbit : std::ios::eofbit | std::ios::failbit);
      return any;
    }
    any = true;
    if (c == '\n') return true;
    if (line.size() < max_bytes) {
      line.push_back(static_cast<char>(c));
    } else {
      too_long = true;
    }
  }
}

RequestHandler::RequestHandler(ModuleSession& session, const std::string& data_dir,
                               std::ostream& err)
    : session_(session), data_dir_(data_dir), err_(err) {
  body_.reserve(kResponseReserve);
  error_.reserve(kResponseReserve);
  where_.reserve(kResponseReserve);
  scratch_.reserve(kResponseReserve);
  response_.reserve(2 * kResponseReserve);
}

bool RequestHandler::refuse(std::string_view text) {
  error_.assign(text);
  has_error_ = true;
  return false;
}

const std::string& RequestHandler::handle_line(std::string_view line, uint64_t line_number) {
  LogSink::instance().take_entries();  // entries from outside any request are not this one's
  line_number_ = line_number;
  where_.clear();
  if (line_number != 0) where_.append("line ").append(std::to_string(line_number)).append(": ");
  ok_ = false;
  has_error_ = false;
  body_.clear();
  error_.clear();
  if (!document_.parse(line)) {
    refuse(document_.error_text());
  } else {
    const CallbackFailureWatch watch;
    if (!handle_request(document_.root())) {
      ok_ = false;
      body_.clear();
    } else if (watch.failed()) {
      ok_ = false;
      refuse(kCallbackFailed);
    }
  }
  const std::vector<LoggedEntry> entries = LogSink::instance().take_entries();
  if (!ok_ && !has_error_) {
    has_error_ = true;
    append_refusal_reason(error_, entries);
  }
  write_response(entries);
  return response_;
}

const std::string& RequestHandler::refuse_line(uint64_t line_number, std::string_view why) {
  LogSink::instance().take_entries();
  line_number_ = line_number;
  where_.assign("line ").append(std::to_string(line_number)).append(": ");
  ok_ = false;
  body_.clear();
  refuse(why);
  write_response({});
  return response_;
}

void RequestHandler::write_response(const std::vector<LoggedEntry>& entries) {
  response_.assign("{\"ok\":");
  response_.append(ok_ ? "true" : "false");
  if (body_.size() > 2) {  // the members of the body's object
    response_.push_back(',');
    response_.append(std::string_view(body_).substr(1, body_.size() - 2));
  }
  if (has_error_) {
    response_.append(",\"error\":");
    where_.append(error_);
    append_json_string(response_, where_);
  }
  response_.append(",\"log\":");
  JsonWriter log(response_);
  write_log(log, entries, scratch_);
  response_.push_back('}');
}

void write_log(JsonWriter& out, const std::vector<LoggedEntry>& entries, std::string& scratch) {
  out.begin_array();
  for (const LoggedEntry& entry : entries) {
    out.begin_object();
    out.key("level");
    out.number(entry.level);
    out.key("file");
    out.number(entry.file_id);
    out.key("function");
    out.number(entry.function_id);
    out.key("message");
    out.number(entry.message_id);
    out.key("line");
    out.number(entry.line);
    out.key("text");
    scratch.clear();
    append_place_and_message(scratch, entry);
    out.string(scratch);
    out.end_object();
  }
  out.end_array();
}

void append_refusal_reason(std::string& out, const std::vector<LoggedEntry>& entries) {
  bool any = false;
  for (const LoggedEntry& entry : entries) {
    if (entry.level != ZOR::Quill::kLogRefused && entry.level != ZOR::Quill::kLogData) continue;
    out.append(any ? "; " : "the module refused: ");
    append_place_and_message(out, entry);
    any = true;
  }
  if (!any) out.append("the module refused");
}

bool RequestHandler::handle_request(const JsonValue& request) {
  if (!request.is_object()) return refuse("a request must be a JSON object");
  JsonValue op = request;
  if (!request.find("op", op)) return refuse("missing \"op\"");
  if (!op.is_string()) return refuse("\"op\" must be a string");
  const std::string_view name = op.string();
  if (name == "resolve") return handle_resolve(request);
  if (name == "find") return handle_find(request, false);
  if (name == "explain") return handle_find(request, true);
  if (name == "get") return handle_get(request);
  if (name == "count") return handle_count(request);
  if (name == "merge") return handle_merge(request);
  if (name == "describe") return handle_describe(request);
  if (name == "module") return handle_module(request);
  if (name == "restart") return handle_restart(request);
  error_.assign("unknown op \"").append(name).append("\"");
  has_error_ = true;
  return false;
}

namespace {

// The checks every request makes of its JSON before anything runs; each
// writes the fault into `error` and returns false.
bool known_keys(const JsonValue& request, std::initializer_list<std::string_view> allowed,
                std::string& error) {
  std::string_view unknown;
  if (!unknown_key(request, allowed, unknown)) return true;
  error.assign("unknown key \"").append(unknown).append("\"");
  return false;
}

bool require(const JsonValue& request, const char* key, JsonValue& value, std::string& error) {
  if (request.find(key, value)) return true;
  error.assign("missing \"").append(key).append("\"");
  return false;
}

bool to_u32(const JsonValue& value, const char* what, uint32_t& number, std::string& error) {
  const char* fault = "";
  if (read_u32(value, number, fault)) return true;
  error.assign(what).append(" ").append(fault);
  return false;
}

// A fresh HostEntity filled from member `key` of `request`.
bool read_entity(const JsonValue& request, const char* key, const char* what, HostEntity& entity,
                 std::string& error) {
  JsonValue value = request;
  if (!require(request, key, value, error)) return false;
  std::string fault;
  if (entity_from_json(value, entity, fault)) return true;
  error.assign(what).append(": ").append(fault);
  return false;
}

bool read_reset(const JsonValue& request, FieldSet& fields, std::string& error) {
  JsonValue list = request;
  if (!request.find("reset", list)) return true;
  if (!list.is_array()) {
    error.assign("\"reset\" must be an array of field numbers");
    return false;
  }
  JsonValue item = list.first();
  for (uint32_t i = 0; i < list.size(); ++i, item = item.next()) {
    uint32_t field = 0;
    if (!to_u32(item, "a field number in \"reset\"", field, error)) return false;
    if (field >= HostEntity::kFieldCount) {
      error.assign("\"reset\" names field ")
          .append(std::to_string(field))
          .append(", which does not exist (fields are 0..")
          .append(std::to_string(HostEntity::kFieldCount - 1))
          .append(")");
      return false;
    }
    fields.insert(field);
  }
  return true;
}

}  // namespace

bool RequestHandler::require_service() {
  if (session_.service() != nullptr) return true;
  return refuse("no module object (destroyed; send {\"op\":\"module\",\"call\":\"create\"})");
}

bool RequestHandler::read_entity_request(const JsonValue& request, HostEntity& entity,
                                         FieldSet& reset) {
  has_error_ = true;  // until the request is read
  if (!known_keys(request, {"entity", "reset"}, error_) ||
      !read_entity(request, "entity", "\"entity\"", entity, error_) ||
      !read_reset(request, reset, error_)) {
    return false;
  }
  has_error_ = false;
  return require_service();
}

// Through the insight interface where the module offers it, so that the
// response (and the journal) can say what happened.
bool RequestHandler::handle_resolve(const JsonValue& request) {
  HostEntity entity;
  FieldSet reset;
  if (!read_entity_request(request, entity, reset)) return false;
  if (!entity.prepare_hashes()) throw std::bad_alloc();  // before the store can change
  uint32_t id = 0;
  Insight* insight = session_.insight();
  // What the module puts in the outcome is released before the call ends, so
  // that no block of the module's outlives the module object.
  Insight::Outcome outcome;
  ok_ = insight != nullptr ? insight->resolve(entity, id, reset, outcome)
                           : session_.service()->get_id_for_entity(entity, id, reset);
  JsonWriter body(body_);
  body.begin_object();
  body.key("id");
  body.number(id);
  if (ok_ && insight != nullptr) {
    body.key("outcome");
    write_outcome(body, outcome);
    note_in_journal(entity, outcome);
  }
  body.end_object();
  if (!ok_ && !has_any_value(entity)) refuse(kNoFieldSet);
  return true;
}

void RequestHandler::note_in_journal(const HostEntity& entity, const Insight::Outcome& outcome) {
  if (journal_ == nullptr || journal_->record(line_number_, entity, outcome)) return;
  if (!journal_failed_) err_ << "quill: error: the journal could not be written\n";
  journal_failed_ = true;
}

// find and explain: the outcome (and trace) a resolve would give, with
// nothing changed.
bool RequestHandler::handle_find(const JsonValue& request, bool explain) {
  HostEntity entity;
  FieldSet reset;
  if (!read_entity_request(request, entity, reset)) return false;
  Insight* insight = session_.insight();
  if (insight == nullptr) return refuse("the module offers no insight interface");
  if (!entity.prepare_hashes()) throw std::bad_alloc();
  uint32_t id = 0;
  Insight::Outcome outcome;
  Insight::Trace trace;
  ok_ = explain ? insight->explain(entity, id, reset, outcome, trace)
                : insight->find(entity, id, reset, outcome);
  JsonWriter body(body_);
  body.begin_object();
  body.key("id");
  body.number(id);
  if (ok_) {
    body.key("outcome");
    write_outcome(body, outcome);
    if (explain) {
      body.key("trace");
      write_trace(body, trace, entity);
    }
  }
  body.end_object();
  if (!ok_ && !has_any_value(entity)) refuse(kNoFieldSet);
  return true;
}

bool RequestHandler::handle_get(const JsonValue& request) {
  has_error_ = true;
  JsonValue value = request;
  uint32_t id = 0;
  if (!known_keys(request, {"id"}, error_) || !require(request, "id", value, error_) ||
      !to_u32(value, "\"id\"", id, error_)) {
    return false;
  }
  has_error_ = false;
  if (!require_service()) return false;
  HostEntity entity;
  ok_ = session_.service()->get_entity_for_id(id, entity);
  JsonWriter body(body_);
  body.begin_object();
  body.key("id");
  body.number(id);
  if (ok_) {
    body.key("entity");
    write_entity(body, entity);
  }
  body.end_object();
  return true;
}

bool RequestHandler::handle_count(const JsonValue& request) {
  has_error_ = true;
  JsonValue value = request;
  uint32_t type = 0;
  if (!known_keys(request, {"type"}, error_) ||
      (request.find("type", value) && !to_u32(value, "\"type\"", type, error_))) {
    return false;
  }
  has_error_ = false;
  if (!require_service()) return false;
  uint32_t count = 0;
  ok_ = session_.service()->get_entity_count(type, count);
  JsonWriter body(body_);
  body.begin_object();
  if (ok_) {
    body.key("count");
    body.number(count);
  }
  body.end_object();
  return true;
}

bool RequestHandler::handle_merge(const JsonValue& request) {
  has_error_ = true;
  HostEntity target;
  HostEntity source;
  if (!known_keys(request, {"target", "source"}, error_) ||
      !read_entity(request, "target", "\"target\"", target, error_) ||
      !read_entity(request, "source", "\"source\"", source, error_)) {
    return false;
  }
  has_error_ = false;
  if (!require_service()) return false;
  ok_ = session_.service()->merge_entities(target, source);
  JsonWriter body(body_);
  body.begin_object();
  body.key("entity");
  write_entity(body, target);
  body.end_object();
  return true;
}

bool RequestHandler::handle_describe(const JsonValue& request) {
  has_error_ = true;
  HostEntity entity;
  if (!known_keys(request, {"entity"}, error_) ||
      !read_entity(request, "entity", "\"entity\"", entity, error_)) {
    return false;
  }
  has_error_ = false;
  ok_ = true;
  JsonWriter body(body_);
  body.begin_object();
  body.key("fields");
  write_described_fields(body, entity);
  body.end_object();
  return true;
}

bool RequestHandler::handle_module(const JsonValue& request) {
  has_error_ = true;
  JsonValue call_value = request;
  if (!known_keys(request, {"call"}, error_) || !require(request, "call", call_value, error_)) {
    return false;
  }
  if (!call_value.is_string()) return refuse("\"call\" must be a string");
  has_error_ = false;
  const std::string_view call = call_value.string();
  if (call == "create") {
    if (session_.has_module()) return refuse("the module object exists already");
    ok_ = session_.create();
    return true;
  }
  // The calls on an existing module object.
  bool (ModuleSession::*operation)() = nullptr;
  if (call == "initialize") operation = &ModuleSession::initialize;
  if (call == "status") operation = &ModuleSession::status;
  if (call == "destroy") operation = &ModuleSession::destroy;
  const bool life_cycle = call == "start" || call == "stop";
  if (operation == nullptr && !life_cycle) {
    error_.assign("unknown module call \"").append(call).append("\"");
    has_error_ = true;
    return false;
  }
  if (!require_service()) return false;
  if (life_cycle) {
    ok_ = call == "start" ? start_module() : stop_module();
  } else {
    ok_ = (session_.*operation)();
  }
  return true;
}

bool RequestHandler::handle_restart(const JsonValue& request) {
  has_error_ = true;
  if (!known_keys(request, {}, error_)) return false;
  has_error_ = false;
  if (!require_service()) return false;
  const bool stopped = stop_module();
  const bool initialized = session_.initialize();
  const bool started = start_module();
  ok_ = stopped && initialized && started;
  return true;
}

// A start that held the database is answered as a failure: the module runs
// on empty stores instead of the file's.
bool RequestHandler::start_module() {
  const StartWatch watch(data_dir_);
  if (!session_.start()) return false;  // a refused start answers for itself
  watch.report(err_);
  held_cause_ = watch.held_cause();
  return held_cause_.empty();
}

bool RequestHandler::stop_module() {
  const SaveWatch watch;
  if (!session_.stop()) return false;  // refused: nothing was to be saved
  const std::string unsaved = watch.fault(data_dir_);
  if (!unsaved.empty()) {
    report_unsaved(unsaved, err_);
    // Set once and not cleared by later stops. The stop itself still returns true, so the response
    // says "ok" and the failed save shows only on err_ and through save_failed().
    save_failed_ = true;
  }
  return true;
}

}  // namespace QuillTool
