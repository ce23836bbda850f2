// `quill get` and `quill count`: one question to the module over the saved
// database, read-only, answered in words (or, with --json, as the response
// `quill run` gives the same request).
#include <new>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "entity_json.h"
#include "host_entity.h"
#include "json_writer.h"
#include "module_run.h"
#include "quill/log.h"
#include "request_handler.h"
#include "tarn/log.h"

namespace QuillTool {
namespace {

// A refusal the user can act on, in words, by the message the module wrote.
struct RefusalWords {
  const char* message;  // as the module logs it
  const char* words;    // what the user reads, before the number asked for
};

constexpr RefusalWords kGetRefusals[] = {
    {"ID is not known", "no record has ID "},
    {"ID maps to no record", "no record has ID "},
};
constexpr RefusalWords kCountRefusals[] = {
    {"no store for entity type", "no store holds entities of type "},
};

// Why the module refused the question about `number`: the words of the
// first refusal `table` knows, else the messages of the refusals (never
// their places in the source).
template <size_t N>
std::string refusal_text(const RefusalWords (&table)[N], uint32_t number,
                         const std::vector<LoggedEntry>& entries) {
  for (const LoggedEntry& entry : entries) {
    for (const RefusalWords& known : table) {
      if (entry.message_id == Tarn::Log::Id(known.message)) {
        return known.words + std::to_string(number);
      }
    }
  }
  std::string text;
  for (const LoggedEntry& entry : entries) {
    if (entry.level != ZOR::Quill::kLogRefused && entry.level != ZOR::Quill::kLogData) continue;
    text += text.empty() ? "the module refused: " : "; ";
    text += catalog_message(entry.message_id);
  }
  return text.empty() ? std::string("the module refused") : text;
}

// Runs `ask` (run, out, err: the exit status) on the module started
// read-only; out of memory while it asks makes the status 1.
template <typename Ask>
int ask_read_only(const HostOptions& options, std::ostream& out, std::ostream& err, Ask ask) {
  ModuleRun run(options, DatabaseAccess::kReadOnly);
  const int not_started = run.start(err);
  if (not_started != 0) return run.finish(not_started, err);
  int status = kExitFailure;
  try {
    status = ask(run, out, err);
  } catch (const std::bad_alloc&) {
    err << "quill: out of memory\n";
  }
  return run.finish(status, err);
}

// The `run` response to `request`, on one line of `out`.
int answer_as_json(ModuleRun& run, const std::string& request, std::ostream& out,
                   std::ostream& err) {
  RequestHandler handler(run.session(), run.options().data_dir, err);
  out << handler.handle_line(request, 0) << "\n";
  return handler.answered_ok() ? 0 : kExitFailure;
}

}  // namespace

int get_command(const HostOptions& options, uint32_t id, bool as_json, std::ostream& out,
                std::ostream& err) {
  return ask_read_only(
      options, out, err, [&](ModuleRun& run, std::ostream& to, std::ostream& faults) {
        if (as_json) {
          return answer_as_json(run, "{\"op\":\"get\",\"id\":" + std::to_string(id) + "}", to,
                                faults);
        }
        LogSink::instance().take_entries();
        HostEntity entity;
        const CallbackFailureWatch watch;
        uint32_t record_id = id;  // the module sets it to the record's own ID
        const bool ok = run.service()->get_entity_for_id(record_id, entity);
        const std::vector<LoggedEntry> entries = LogSink::instance().take_entries();
        if (watch.failed()) {
          faults << "quill: " << kCallbackFailed << "\n";
          return kExitFailure;
        }
        if (!ok) {
          faults << "quill: " << refusal_text(kGetRefusals, id, entries) << "\n";
          return kExitFailure;
        }
        // {"id":N, the entity's keys}: the record's own ID, also for an alias.
        std::string text;
        JsonWriter writer(text);
        write_entity(writer, entity);
        to << "{\"id\":" << record_id << "," << std::string_view(text).substr(1) << "\n";
        return 0;
      });
}

int count_command(const HostOptions& options, uint32_t type, bool as_json, std::ostream& out,
                  std::ostream& err) {
  return ask_read_only(
      options, out, err, [&](ModuleRun& run, std::ostream& to, std::ostream& faults) {
        if (as_json) {
          return answer_as_json(run, "{\"op\":\"count\",\"type\":" + std::to_string(type) + "}", to,
                                faults);
        }
        LogSink::instance().take_entries();
        uint32_t count = 0;
        const bool ok = run.service()->get_entity_count(type, count);
        const std::vector<LoggedEntry> entries = LogSink::instance().take_entries();
        if (!ok) {
          faults << "quill: " << refusal_text(kCountRefusals, type, entries) << "\n";
          return kExitFailure;
        }
        to << count << "\n";
        return 0;
      });
}

}  // namespace QuillTool
