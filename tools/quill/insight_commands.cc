// `quill find` and `quill explain`: what each entity line would resolve to
// against the saved store, asked of the module's insight interface over a
// read-only run, so that nothing in the data folder changes. Each line is
// asked alone: the store stays as saved from the first line to the last.
#include "insight_commands.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <istream>
#include <new>
#include <ostream>
#include <string>
#include <string_view>

#include "commands.h"
#include "data_folder.h"
#include "entity_json.h"
#include "host_entity.h"
#include "insight_json.h"
#include "json_reader.h"
#include "json_writer.h"
#include "module_run.h"
#include "request_handler.h"

namespace QuillTool {
namespace {

// The source of the entity lines: standard input for "-", else the file;
// empty `fault` when it opened.
struct Input {
  std::ifstream file;
  std::istream* stream = nullptr;
  std::string fault;
};

void open_input(const std::string& input, std::istream& in, Input& source) {
  source.fault = regular_file_fault(input, true);
  if (!source.fault.empty()) {
    source.fault = input + ": " + source.fault;
    return;
  }
  if (input == "-") {
    source.stream = &in;
    return;
  }
  errno = 0;
  source.file.open(utf8_path(input), std::ios::binary);
  if (!source.file) {
    source.fault = "cannot open " + input + ": " + std::strerror(errno);
    return;
  }
  source.stream = &source.file;
}

// What one line asked of the module gave.
struct Answer {
  bool ok = false;
  uint32_t id = 0;
  std::string error;  // why the line was refused, when not ok
  Insight::Outcome outcome;
  Insight::Trace trace;
};

// Asks the module about the entity of `line` (explaining when `trace`),
// into `answer` and `entity`.
void ask(ModuleRun& run, std::string_view line, bool explain, HostEntity& entity,
         JsonDocument& document, Answer& answer) {
  answer = Answer();
  entity.clear();
  if (!document.parse(line)) {
    answer.error = document.error_text();
    return;
  }
  if (!entity_from_json(document.root(), entity, answer.error)) return;
  Insight* insight = run.session().insight();
  if (insight == nullptr) {
    answer.error = "the module offers no insight interface";
    return;
  }
  if (!entity.prepare_hashes()) throw std::bad_alloc();
  LogSink::instance().take_entries();
  const CallbackFailureWatch watch;
  answer.ok = explain ? insight->explain(entity, answer.id, {}, answer.outcome, answer.trace)
                      : insight->find(entity, answer.id, {}, answer.outcome);
  const std::vector<LoggedEntry> entries = LogSink::instance().take_entries();
  if (watch.failed()) {
    answer.ok = false;
    answer.error = kCallbackFailed;
  } else if (!answer.ok) {
    if (has_any_value(entity)) {
      append_refusal_reason(answer.error, entries);
    } else {
      answer.error = kNoFieldSet;
    }
  }
}

// {"ok":true,"id":N,"outcome":{...}[,"trace":{...}]} or
// {"ok":false,"error":"line N: ..."}.
std::string answer_json(const Answer& answer, uint64_t number, bool explain,
                        const HostEntity& entity) {
  std::string text;
  JsonWriter out(text);
  out.begin_object();
  out.key("ok");
  out.boolean(answer.ok);
  if (answer.ok) {
    out.key("id");
    out.number(answer.id);
    out.key("outcome");
    write_outcome(out, answer.outcome);
    if (explain) {
      out.key("trace");
      write_trace(out, answer.trace, entity);
    }
  } else {
    out.key("error");
    out.string("line " + std::to_string(number) + ": " + answer.error);
  }
  out.end_object();
  return text;
}

std::string answer_words(const Answer& answer, uint64_t number, const HostEntity& entity) {
  const std::string head = "line " + std::to_string(number) + ": ";
  if (!answer.ok) return head + "refused: " + answer.error + "\n";
  return head + "ID " + std::to_string(answer.id) + " (" + outcome_kind(answer.outcome) + ")\n" +
         trace_words(answer.trace, answer.outcome, entity);
}

// Asks about every line of `input`; 0 when the module answered every one.
int ask_lines(const HostOptions& options, const std::string& input, bool explain, bool as_json,
              std::istream& in, std::ostream& out, std::ostream& err) {
  Input source;
  open_input(input, in, source);
  if (!source.fault.empty()) {
    err << "quill: error: " << source.fault << "\n";
    return kExitUsage;
  }
  ModuleRun run(options, DatabaseAccess::kReadOnly);
  const int not_started = run.start(err);
  if (not_started != 0) return run.finish(not_started, err);
  int status = 0;
  try {
    HostEntity entity;
    JsonDocument document;
    Answer answer;
    std::string line;
    bool too_long = false;
    uint64_t number = 0;
    bool first = true;
    while (out.good() && read_bounded_line(*source.stream, options.max_line, line, too_long)) {
      ++number;
      if (!too_long && is_blank(line)) continue;
      if (too_long) {
        answer = Answer();
        answer.error = "the line is longer than " + std::to_string(options.max_line) +
                       " bytes (the limit of --max-line); it was not read";
      } else {
        ask(run, line, explain, entity, document, answer);
      }
      if (!answer.ok) status = kExitFailure;
      first = false;
      if (explain && !as_json) {
        out << (first ? "" : "\n") << answer_words(answer, number, entity);
      } else {
        out << answer_json(answer, number, explain, entity) << "\n";
      }
    }
  } catch (const std::bad_alloc&) {
    err << "quill: out of memory\n";
    status = kExitFailure;
  }
  out.flush();
  return run.finish(status, err);
}

}  // namespace

int find_command(const HostOptions& options, const std::string& input, std::istream& in,
                 std::ostream& out, std::ostream& err) {
  return ask_lines(options, input, false, true, in, out, err);
}

int explain_command(const HostOptions& options, const std::string& input, bool as_json,
                    std::istream& in, std::ostream& out, std::ostream& err) {
  return ask_lines(options, input, true, as_json, in, out, err);
}

}  // namespace QuillTool
