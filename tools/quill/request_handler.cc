// The request protocol of `quill run`.

#include "request_handler.h"

#include <limits>
#include <map>
#include <new>
#include <stdexcept>

#include "entity_json.h"
#include "host_entity.h"
#include "life_cycle.h"
#include "quill/log.h"

namespace QuillTool {
namespace {

using json = nlohmann::ordered_json;

// A fault of the request itself; answered with its message and the line number.
class RequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Every key of `request` must be one of `allowed` ("op" always is).
void check_keys(const json& request, std::initializer_list<const char*> allowed) {
  for (const auto& item : request.items()) {
    if (item.key() == "op") continue;
    bool known = false;
    for (const char* key : allowed) known = known || item.key() == key;
    if (!known) throw RequestError("unknown key \"" + item.key() + "\"");
  }
}

const json& require(const json& request, const char* key) {
  auto it = request.find(key);
  if (it == request.end()) throw RequestError(std::string("missing \"") + key + "\"");
  return *it;
}

uint32_t to_u32(const json& value, const char* what) {
  uint32_t number = 0;
  std::string error;
  if (!read_u32(value, number, error)) throw RequestError(std::string(what) + " " + error);
  return number;
}

// A fresh HostEntity filled from `value`.
void read_entity(const json& value, const char* what, HostEntity& entity) {
  std::string error;
  if (!entity_from_json(value, entity, error)) throw RequestError(std::string(what) + ": " + error);
}

ZOR::Comm::Interfaces::IQuill::FieldSet read_reset(const json& request) {
  ZOR::Comm::Interfaces::IQuill::FieldSet fields;
  auto it = request.find("reset");
  if (it == request.end()) return fields;
  if (!it->is_array()) throw RequestError("\"reset\" must be an array of field numbers");
  for (const json& number : *it) {
    const uint32_t field = to_u32(number, "a field number in \"reset\"");
    if (field >= HostEntity::kFieldCount) {
      throw RequestError("\"reset\" names field " + std::to_string(field) +
                         ", which does not exist (fields are 0.." +
                         std::to_string(HostEntity::kFieldCount - 1) + ")");
    }
    fields.insert(field);
  }
  return fields;
}

}  // namespace

bool is_blank(const std::string& line) {
  return line.find_first_not_of(" \t\r\n") == std::string::npos;
}

std::string to_line(const json& response) {
  return response.dump(-1, ' ', false, json::error_handler_t::replace);
}

json RequestHandler::handle_line(const std::string& line, uint64_t line_number) {
  LogSink::instance().take_entries();  // entries from outside any request are not this one's
  const std::string where = "line " + std::to_string(line_number) + ": ";
  json response;
  try {
    json request = parse_json_line(line);
    const CallbackFailureWatch watch;
    response = handle_request(request);
    if (response.contains("error"))
      response["error"] = where + response["error"].get<std::string>();
    if (watch.failed()) {
      response["ok"] = false;
      response["error"] = where + kCallbackFailed;
    }
  } catch (const std::bad_alloc&) {
    throw;  // the command ends: out of memory
  } catch (const json::parse_error& fault) {
    response = {{"ok", false}, {"error", where + "not valid JSON: " + fault.what()}};
  } catch (const std::exception& fault) {
    response = {{"ok", false}, {"error", where + fault.what()}};
  }
  const std::vector<LoggedEntry> entries = LogSink::instance().take_entries();
  if (!response.at("ok").get<bool>() && !response.contains("error")) {
    response["error"] = where + refusal_reason(entries);
  }
  response["log"] = log_to_json(entries);
  return response;
}

std::string refusal_reason(const std::vector<LoggedEntry>& entries) {
  std::string reasons;
  for (const LoggedEntry& entry : entries) {
    if (entry.level != ZOR::Quill::kLogRefused) continue;
    reasons += (reasons.empty() ? "" : "; ") + entry_place_and_message(entry);
  }
  return reasons.empty() ? "the module refused" : "the module refused: " + reasons;
}

json RequestHandler::handle_request(const json& request) {
  if (!request.is_object()) throw RequestError("a request must be a JSON object");
  const json& op = require(request, "op");
  if (!op.is_string()) throw RequestError("\"op\" must be a string");
  const std::string name = op.get<std::string>();
  if (name == "resolve") return handle_resolve(request);
  if (name == "get") return handle_get(request);
  if (name == "count") return handle_count(request);
  if (name == "merge") return handle_merge(request);
  if (name == "describe") return handle_describe(request);
  if (name == "module") return handle_module(request);
  if (name == "restart") return handle_restart(request);
  throw RequestError("unknown op \"" + name + "\"");
}

ZOR::Comm::Interfaces::IQuill& RequestHandler::require_service() {
  if (session_.service() == nullptr) {
    throw RequestError(
        "no module object (destroyed; send {\"op\":\"module\",\"call\":\"create\"})");
  }
  return *session_.service();
}

json RequestHandler::handle_resolve(const json& request) {
  check_keys(request, {"entity", "reset"});
  HostEntity entity;
  read_entity(require(request, "entity"), "\"entity\"", entity);
  const auto reset = read_reset(request);
  auto& service = require_service();
  if (!entity.prepare_hashes()) throw std::bad_alloc();  // before the store can change
  uint32_t id = 0;
  const bool ok = service.get_id_for_entity(entity, id, reset);
  json response = {{"ok", ok}, {"id", id}};
  if (!ok && !has_any_value(entity)) response["error"] = kNoFieldSet;
  return response;
}

json RequestHandler::handle_get(const json& request) {
  check_keys(request, {"id"});
  uint32_t id = to_u32(require(request, "id"), "\"id\"");
  auto& service = require_service();
  HostEntity entity;
  const bool ok = service.get_entity_for_id(id, entity);
  json response = {{"ok", ok}, {"id", id}};
  if (ok) response["entity"] = entity_to_json(entity);
  return response;
}

json RequestHandler::handle_count(const json& request) {
  check_keys(request, {"type"});
  auto it = request.find("type");
  const uint32_t type = it == request.end() ? 0 : to_u32(*it, "\"type\"");
  auto& service = require_service();
  uint32_t count = 0;
  const bool ok = service.get_entity_count(type, count);
  json response = {{"ok", ok}};
  if (ok) response["count"] = count;
  return response;
}

json RequestHandler::handle_merge(const json& request) {
  check_keys(request, {"target", "source"});
  HostEntity target;
  HostEntity source;
  read_entity(require(request, "target"), "\"target\"", target);
  read_entity(require(request, "source"), "\"source\"", source);
  auto& service = require_service();
  const bool ok = service.merge_entities(target, source);
  return {{"ok", ok}, {"entity", entity_to_json(target)}};
}

json RequestHandler::handle_describe(const json& request) {
  check_keys(request, {"entity"});
  HostEntity entity;
  read_entity(require(request, "entity"), "\"entity\"", entity);
  return {{"ok", true}, {"fields", describe_entity(entity)}};
}

json RequestHandler::handle_module(const json& request) {
  check_keys(request, {"call"});
  const json& call_value = require(request, "call");
  if (!call_value.is_string()) throw RequestError("\"call\" must be a string");
  const std::string call = call_value.get<std::string>();
  if (call == "create") {
    if (session_.has_module()) throw RequestError("the module object exists already");
    return {{"ok", session_.create()}};
  }
  // The calls on an existing module object.
  if (call == "start" || call == "stop") {
    require_service();
    return {{"ok", call == "start" ? start_module() : stop_module()}};
  }
  static const std::map<std::string, bool (ModuleSession::*)()> kCalls = {
      {"initialize", &ModuleSession::initialize},
      {"status", &ModuleSession::status},
      {"destroy", &ModuleSession::destroy}};
  const auto it = kCalls.find(call);
  if (it == kCalls.end()) throw RequestError("unknown module call \"" + call + "\"");
  require_service();
  return {{"ok", (session_.*(it->second))()}};
}

json RequestHandler::handle_restart(const json& request) {
  check_keys(request, {});
  require_service();
  const bool stopped = stop_module();
  const bool initialized = session_.initialize();
  const bool started = start_module();
  return {{"ok", stopped && initialized && started}};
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
    save_failed_ = true;
  }
  return true;
}

}  // namespace QuillTool
