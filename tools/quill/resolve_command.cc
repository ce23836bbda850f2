// `quill resolve`: one entity per line of a file or standard input, each
// answered with its ID, a summary at the end, and the progress meanwhile.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "data_folder.h"
#include "entity_json.h"
#include "entity_line.h"
#include "host_entity.h"
#include "insight_json.h"
#include "journal.h"
#include "json_reader.h"
#include "line_loop.h"
#include "module_run.h"
#include "progress.h"
#include "request_handler.h"
#include "stop_signals.h"
#include "text.h"

namespace QuillTool {
namespace {

// The size of the file `input` names; 0 for standard input or when unknown.
uint64_t input_size(const std::string& input) {
  if (input == "-") return 0;
  std::error_code failure;
  const uintmax_t size = std::filesystem::file_size(utf8_path(input), failure);
  return failure ? 0 : static_cast<uint64_t>(size);
}

// The record count of type 0; 0 when the module refuses.
uint32_t record_count(ZOR::Comm::Interfaces::IQuill* service) {
  uint32_t count = 0;
  if (service == nullptr || !service->get_entity_count(0, count)) return 0;
  return count;
}

// What resolve saw, counted from the outcome of each resolution (the insight
// interface's); from a module without one, from the record count before and
// after each call: one more is a new record, the same a match, fewer
// absorbed records (which a full store's evictions hide).
struct ResolveSummary {
  uint64_t read = 0;
  uint64_t matched = 0;
  uint64_t created = 0;
  uint64_t absorbed = 0;
  uint64_t evicted = 0;
  uint64_t failed = 0;
  // The journal the outcomes go to (null: none).
  Journal* journal = nullptr;
  bool journal_failed = false;    // an entry could not be written
  uint64_t first_failed[3] = {};  // the numbers of the first failed lines
  uint64_t last_line = 0;         // the number of the last line answered
  uint64_t bytes = 0;             // of the lines read, with their line ends
  std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();

  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  }
  void count_answer(uint32_t before, uint32_t after) {
    if (after > before) {
      ++created;
      return;
    }
    ++matched;
    absorbed += before - after;
  }
  void count_outcome(const Insight::Outcome& outcome) {
    ++(outcome.kind == Insight::Kind::kCreated ? created : matched);
    absorbed += outcome.absorbed.size();
    evicted += outcome.evicted.size();
  }
};

// Writes into `answer` the refusal of line `number`: {"ok":false,"id":N,
// "error":"line N: <why>"}, without "id" when the module was not called.
// Nothing but `answer` may grow.
void failed_line(ResolveSummary& summary, uint64_t number, const uint32_t* id, std::string_view why,
                 std::string& answer) {
  if (summary.failed < std::size(summary.first_failed))
    summary.first_failed[summary.failed] = number;
  ++summary.failed;
  answer.assign("{\"ok\":false,");
  if (id != nullptr) {
    answer.append("\"id\":");
    answer.append(std::to_string(*id));
    answer.push_back(',');
  }
  answer.append("\"error\":\"line ");
  answer.append(std::to_string(number));
  answer.append(": ");
  append_json_escaped(answer, why);
  answer.append("\"}");
}

// Writes into `answer` the answer to the entity of line `number`; `reason`
// holds a refusal's reason meanwhile. Once the module's call has returned,
// only `answer` and `reason` may grow, which keep their storage from one
// line to the next.
void resolve_entity(ModuleSession& session, HostEntity& entity, uint64_t number,
                    ResolveSummary& summary, std::string& reason, std::string& answer) {
  Insight* insight = session.insight();
  const uint32_t before = insight == nullptr ? record_count(session.service()) : 0;
  LogSink::instance().take_entries();
  if (!entity.prepare_hashes()) throw std::bad_alloc();  // before the store can change
  uint32_t id = 0;
  const CallbackFailureWatch watch;
  // Released before the call ends, so that no block of the module's outlives
  // the module object.
  Insight::Outcome outcome;
  const bool ok = insight != nullptr ? insight->resolve(entity, id, {}, outcome)
                                     : session.service()->get_id_for_entity(entity, id, {});
  const std::vector<LoggedEntry> entries = LogSink::instance().take_entries();
  if (watch.failed()) return failed_line(summary, number, &id, kCallbackFailed, answer);
  if (!ok) {
    reason.clear();
    if (has_any_value(entity)) {
      append_refusal_reason(reason, entries);
    } else {
      reason.assign(kNoFieldSet);
    }
    return failed_line(summary, number, &id, reason, answer);
  }
  if (insight == nullptr) {
    summary.count_answer(before, record_count(session.service()));
  } else {
    summary.count_outcome(outcome);
    if (summary.journal != nullptr && !summary.journal->record(number, entity, outcome)) {
      summary.journal_failed = true;
    }
  }
  answer.assign("{\"ok\":true,\"id\":");
  answer.append(std::to_string(id));
  answer.push_back('}');
}

// What resolve reads each line with: the quick reader of plain lines, and
// the JSON reader for every other line, which names what is wrong with it.
struct EntityReaders {
  EntityLineReader quick;
  JsonDocument document;
  std::string error;
};

// Writes into `answer` the answer to line `number`, read into `entity`.
void resolve_line(ModuleSession& session, EntityReaders& readers, HostEntity& entity,
                  std::string_view line, uint64_t number, ResolveSummary& summary,
                  std::string& answer) {
  entity.clear();
  if (readers.quick.read(line, entity)) {
    return resolve_entity(session, entity, number, summary, readers.error, answer);
  }
  entity.clear();
  if (!readers.document.parse(line)) {
    return failed_line(summary, number, nullptr, readers.document.error_text(), answer);
  }
  if (!entity_from_json(readers.document.root(), entity, readers.error)) {
    return failed_line(summary, number, nullptr, readers.error, answer);
  }
  resolve_entity(session, entity, number, summary, readers.error, answer);
}

// " (line 5)", " (lines 3, 7 and 12)", " (lines 3, 7, 12 and 5 more)"; ""
// when none failed.
std::string failed_lines_text(const ResolveSummary& summary) {
  const uint64_t named = std::min<uint64_t>(summary.failed, std::size(summary.first_failed));
  if (named == 0) return std::string();
  std::string text = named == 1 ? " (line " : " (lines ";
  for (uint64_t i = 0; i < named; ++i) {
    if (i != 0) text += i + 1 == named && summary.failed == named ? " and " : ", ";
    text += std::to_string(summary.first_failed[i]);
  }
  if (summary.failed > named) text += " and " + with_thousands(summary.failed - named) + " more";
  return text + ")";
}

void print_summary(const ResolveSummary& summary, ModuleSession& session, std::ostream& err) {
  const double seconds = summary.seconds();
  char timing[64];
  std::snprintf(timing, sizeof(timing), "%.2f s, ", seconds);
  const auto rate =
      static_cast<uint64_t>(static_cast<double>(summary.read) / std::max(seconds, 1e-6));
  err << "resolve: " << counted(summary.read, "line", "lines")
      << " read: " << with_thousands(summary.matched) << " matched an existing record, "
      << counted(summary.created, "new record", "new records") << ", "
      << counted(summary.absorbed, "record absorbed", "records absorbed") << ", "
      << counted(summary.evicted, "record evicted", "records evicted") << ", "
      << with_thousands(summary.failed) << " failed" << failed_lines_text(summary) << "\n"
      << "resolve: the store holds "
      << counted(record_count(session.service()), "record", "records") << "; " << timing
      << with_thousands(rate) << " lines/s\n";
}

}  // namespace

int resolve_command(const HostOptions& options, const std::string& input, std::istream& in,
                    std::ostream& out, std::ostream& err) {
  const std::string fault = regular_file_fault(input, true);
  if (!fault.empty()) {
    err << "quill: error: " << input << ": " << fault << "\n";
    return kExitUsage;
  }
  std::ifstream file;
  std::istream* source = &in;
  if (input != "-") {
    errno = 0;
    file.open(utf8_path(input), std::ios::binary);
    if (!file) {
      err << "quill: error: cannot open " << input << ": " << std::strerror(errno) << "\n";
      return kExitUsage;
    }
    source = &file;
  }
  ModuleRun run(options, DatabaseAccess::kReadWrite);
  const int not_started = run.start(err);
  if (not_started != 0) return run.finish(not_started, err);
  ModuleSession& session = run.session();
  Journal journal;
  if (options.journal && !journal.open(options.data_dir, "resolve", err)) {
    return run.finish(kExitFailure, err);
  }
  ResolveSummary summary;
  if (journal.is_open()) summary.journal = &journal;
  ProgressDisplay progress(error_is_terminal(), options.progress, input_size(input));
  std::optional<HostEntity> entity;  // made with the first line, read again for every line
  EntityReaders readers;
  std::string answer;
  // Room for the common answers and reasons, so that the answer after the
  // module's call does not have to grow them.
  answer.reserve(4096);
  readers.error.reserve(4096);
  int status =
      answer_lines(*source, options.max_line, out, err,
                   [&](std::string_view line, uint64_t number, bool too_long) {
                     ++summary.read;
                     summary.last_line = number;
                     summary.bytes += line.size() + 1;
                     if (!entity) entity.emplace();
                     if (too_long) {
                       failed_line(summary, number, nullptr, line_too_long(options), answer);
                     } else {
                       resolve_line(session, readers, *entity, line, number, summary, answer);
                     }
                     answer.push_back('\n');
                     out.write(answer.data(), static_cast<std::streamsize>(answer.size()));
                     progress.show(summary.read, summary.bytes, err);
                     return true;
                   });
  progress.clear(err);
  if (stop_signal() != 0) {
    err << "resolve: interrupted after line " << with_thousands(summary.last_line)
        << "; lines after it were not resolved\n";
  }
  print_summary(summary, session, err);
  if (status == 0 && summary.failed != 0) status = kExitFailure;
  if (!journal.flush()) summary.journal_failed = true;  // before the stop, which saves
  if (summary.journal_failed) {
    err << "quill: error: the journal " << journal_file(options.data_dir)
        << " could not be written; it misses entries of this run\n";
    status = kExitFailure;
  }
  return run.finish(status, err);
}

}  // namespace QuillTool
