// The commands of the host program: the module's life cycle around the
// request loop of `run` and the entity loop of `resolve`, and the database
// file commands.

#include "commands.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "data_folder.h"
#include "entity_json.h"
#include "entity_line.h"
#include "host_entity.h"
#include "insight_json.h"
#include "journal.h"
#include "life_cycle.h"
#include "log_catalog.h"
#include "memory_tracker.h"
#include "module_run.h"
#include "quill/log.h"
#include "request_handler.h"
#include "stop_signals.h"
#include "text.h"

#include "db/db_format.h"
#include "db_commands.h"

#ifdef _WIN32
#include <io.h>
#define QUILL_ISATTY(fd) _isatty(fd)
#else
#include <unistd.h>
#define QUILL_ISATTY(fd) isatty(fd)
#endif

namespace QuillTool {
namespace {

// The status a loop that ended by itself leaves: 128 + the signal's number
// after a stop signal, else `status`.
int after_signal(int status) {
  const int signal_number = stop_signal();
  return signal_number == 0 ? status : stop_signal_status(signal_number);
}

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
  uint64_t bytes = 0;  // of the lines read, with their line ends
  std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
  // The journal the outcomes go to (null: none).
  Journal* journal = nullptr;
  bool journal_failed = false;  // an entry could not be written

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

// The refusal of a line longer than --max-line.
std::string line_too_long(const HostOptions& options) {
  return "the line is longer than " + std::to_string(options.max_line) +
         " bytes (the limit of --max-line); it was not read";
}

// Writes into `answer` the refusal of line `number`: {"ok":false,"id":N,
// "error":"line N: <why>"}, without "id" when the module was not called.
// Nothing but `answer` may grow.
void failed_line(ResolveSummary& summary, uint64_t number, const uint32_t* id, std::string_view why,
                 std::string& answer) {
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

// "1.5 MiB"
std::string size_text(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

// "12,345 lines, 2.1 MiB of 8.0 MiB (26%), 5,120 lines/s, 0:04 left"; the
// total and what is left only when the input's size is known.
std::string progress_text(const ResolveSummary& summary, uint64_t total_bytes) {
  const double seconds = std::max(summary.seconds(), 1e-6);
  const double rate = static_cast<double>(summary.read) / seconds;
  std::string text = with_thousands(summary.read) + " lines, " + size_text(summary.bytes);
  if (total_bytes != 0) {
    const uint64_t done = std::min(summary.bytes, total_bytes);
    const double left =
        static_cast<double>(total_bytes - done) * seconds / std::max<double>(done, 1);
    const auto whole = static_cast<uint64_t>(left);
    char tail[96];
    std::snprintf(
        tail, sizeof(tail), " of %s (%llu%%), %s lines/s, %llu:%02llu left",
        size_text(total_bytes).c_str(), static_cast<unsigned long long>(done * 100 / total_bytes),
        with_thousands(static_cast<uint64_t>(rate)).c_str(),
        static_cast<unsigned long long>(whole / 60), static_cast<unsigned long long>(whole % 60));
    return text + tail;
  }
  return text + ", " + with_thousands(static_cast<uint64_t>(rate)) + " lines/s";
}

// The progress of resolve on standard error: redrawn in place on a
// terminal, one plain line a second with --progress elsewhere.
class Progress {
 public:
  Progress(bool terminal, bool plain, uint64_t total_bytes)
      : terminal_(terminal), plain_(plain && !terminal), total_bytes_(total_bytes) {}

  void show(const ResolveSummary& summary, std::ostream& err) {
    if (!terminal_ && !plain_) return;
    const auto now = std::chrono::steady_clock::now();
    const auto interval = terminal_ ? std::chrono::milliseconds(200) : std::chrono::seconds(1);
    if (now - last_ < interval) return;
    last_ = now;
    if (terminal_) {
      err << "\rresolve: " << progress_text(summary, total_bytes_) << "\x1b[K" << std::flush;
      drawn_ = true;
    } else {
      err << "resolve: " << progress_text(summary, total_bytes_) << "\n" << std::flush;
    }
  }
  // Ends the line drawn on a terminal.
  void finish(std::ostream& err) {
    if (drawn_) err << "\r\x1b[K" << std::flush;
  }

 private:
  bool terminal_;
  bool plain_;
  uint64_t total_bytes_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_{};  // the first line shows at once
};

void print_summary(const ResolveSummary& summary, ModuleSession& session, std::ostream& err) {
  const double seconds = summary.seconds();
  char timing[64];
  std::snprintf(timing, sizeof(timing), "%.2f s, ", seconds);
  const auto rate =
      static_cast<uint64_t>(static_cast<double>(summary.read) / std::max(seconds, 1e-6));
  err << "resolve: " << with_thousands(summary.read)
      << " lines read: " << with_thousands(summary.matched) << " matched an existing record, "
      << with_thousands(summary.created) << " new records, " << with_thousands(summary.absorbed)
      << " records absorbed, " << with_thousands(summary.evicted) << " records evicted, "
      << with_thousands(summary.failed) << " failed\n"
      << "resolve: the store holds " << with_thousands(record_count(session.service()))
      << " records; " << timing << with_thousands(rate) << " lines/s\n";
}

// Reads `source` line by line into `answer` (line, its number, whether it
// was longer than `max_line` bytes and cut there), which writes to `out`
// and tells whether to go on, until the input ends, a stop signal, or
// `answer` says no more. Out of memory, and a stream that failed, end the
// loop with a message; returns the status so far.
template <typename Answer>
int answer_lines(std::istream& source, uint64_t max_line, std::ostream& out, std::ostream& err,
                 Answer&& answer) {
  try {
    std::string line;
    bool too_long = false;
    uint64_t number = 0;
    while (stop_signal() == 0 && out.good() &&
           read_bounded_line(source, max_line, line, too_long)) {
      ++number;
      if ((too_long || !is_blank(line)) && !answer(line, number, too_long)) break;
    }
  } catch (const std::bad_alloc&) {
    err << "quill: out of memory\n";
    return kExitFailure;
  }
  if (source.bad() || !out.good()) {
    err << "quill: error: " << (source.bad() ? "reading the input" : "writing the answers")
        << " failed (out of memory or an I/O error)\n";
    return kExitFailure;
  }
  return after_signal(0);
}

}  // namespace

int run_command(const HostOptions& options, std::istream& in, std::ostream& out,
                std::ostream& err) {
  ModuleRun run(options, DatabaseAccess::kReadWrite);
  const int not_started = run.start(err);
  if (not_started != 0) return run.finish(not_started, err);
  Journal journal;
  if (options.journal && !journal.open(options.data_dir, "run", err)) {
    return run.finish(kExitFailure, err);
  }
  RequestHandler handler(run.session(), options.data_dir, err);
  if (journal.is_open()) handler.set_journal(&journal);
  int status = answer_lines(
      in, options.max_line, out, err, [&](std::string_view line, uint64_t number, bool too_long) {
        const std::string& response = too_long ? handler.refuse_line(number, line_too_long(options))
                                               : handler.handle_line(line, number);
        out.write(response.data(), static_cast<std::streamsize>(response.size()));
        out << "\n" << std::flush;
        return handler.held_cause().empty();  // a start held the database: no more answers
      });
  LogSink::instance().take_entries();
  if (handler.save_failed()) status = kExitFailure;  // as a failed save at the end does
  if (!journal.flush()) {  // before the stop, which saves what the entries tell
    if (!handler.journal_failed()) err << "quill: error: the journal could not be written\n";
    status = kExitFailure;
  }
  if (!handler.held_cause().empty()) {
    run.session().destroy();  // no stop: its stores stand in for a file that was not read
    report_held(options.data_dir, handler.held_cause(), err);
    status = kExitFailure;
  }
  return run.finish(status, err);
}

std::string version_text() {
  std::string text = std::string("quill ") + QUILL_VERSION;
  text += "\nwrites database files: \"ZORB\" format version " +
          std::to_string(Tarn::Collections::DB::Format::kVersion) + ", user version " +
          std::to_string(kWrittenUserVersion) + " (one store snapshot per entity type)";
  return text;
}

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
  Progress progress(QUILL_ISATTY(2) != 0, options.progress, input_size(input));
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
                     summary.bytes += line.size() + 1;
                     if (!entity) entity.emplace();
                     if (too_long) {
                       failed_line(summary, number, nullptr, line_too_long(options), answer);
                     } else {
                       resolve_line(session, readers, *entity, line, number, summary, answer);
                     }
                     answer.push_back('\n');
                     out.write(answer.data(), static_cast<std::streamsize>(answer.size()));
                     progress.show(summary, err);
                     return true;
                   });
  progress.finish(err);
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

namespace {

// Runs `command` (file, out, err) on the database file `file` names (empty:
// the one under the data folder); a usage error when that is not a regular
// file.
template <typename Command>
int on_database(const std::string& data_dir, const std::string& file, std::ostream& out,
                std::ostream& err, Command command) {
  const DatabaseFile database{file.empty() ? database_file(data_dir) : file, !file.empty()};
  const std::string fault = regular_file_fault(database.path, false);
  if (!fault.empty()) {
    err << "quill: error: " << database.path << ": " << fault << "\n";
    return kExitUsage;
  }
  return command(database, out, err);
}

}  // namespace

int dump_command(const std::string& data_dir, const std::string& file, const DumpOptions& options,
                 std::ostream& out, std::ostream& err) {
  return on_database(
      data_dir, file, out, err,
      [&options](const DatabaseFile& database, std::ostream& to, std::ostream& faults) {
        return dump_database(database, options, to, faults);
      });
}

int stats_command(const std::string& data_dir, const std::string& file, bool as_json,
                  std::ostream& out, std::ostream& err) {
  return on_database(
      data_dir, file, out, err,
      [as_json](const DatabaseFile& database, std::ostream& to, std::ostream& faults) {
        return stats_database(database, as_json, to, faults);
      });
}

int verify_command(const std::string& data_dir, const std::string& file, std::ostream& out,
                   std::ostream& err) {
  return on_database(data_dir, file, out, err, verify_database);
}

}  // namespace QuillTool
