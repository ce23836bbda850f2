// What the user hears of the module's start and stop.
#include "life_cycle.h"

#include <ostream>

#include "quill/log.h"
#include "tarn/log.h"

namespace QuillTool {

// Turns the log entries written since a remembered mark into messages for the user. Each watch
// takes its mark from the shared LogSink when constructed, so it must exist before the start or
// stop it judges; report and fault then read only what came later. A non-empty result of fault can
// serve as the reason given to report_unsaved.
std::string entries_text(const std::vector<LoggedEntry>& entries) {
  std::string text;
  for (const LoggedEntry& entry : entries) {
    if (!text.empty()) text += "; ";
    text += entry_place_and_message(entry);
  }
  return text;
}

StartWatch::StartWatch(const std::string& data_dir)
    : data_dir_(data_dir),
      set_aside_(data_dir),
      mark_(LogSink::instance().mark()),
      lost_before_(LogSink::instance().lost()) {}

void StartWatch::report(std::ostream& err) const {
  const std::string copy = set_aside_.set_aside_as();
  const std::string database = database_file(data_dir_);
  if (copy == database) {
    err << "quill: " << database << " did not load and was moved aside; the module started empty\n";
  } else if (!copy.empty()) {
    err << "quill: " << database << " did not load and is kept as " << copy
        << "; the module started empty\n";
  }
  // The set-aside message is written before this return, so it appears even with --log.
  if (LogSink::instance().echo()) return;  // --log printed every entry already
  for (const LoggedEntry& entry : LogSink::instance().entries_since(mark_)) {
    if (entry.level == ZOR::Quill::kLogRefused)
      err << "quill: at start: " << entry_text(entry) << "\n";
  }
}

namespace {

// The entries with which the module holds the database, and their causes.
struct HoldEntry {
  const char* message;
  const char* cause;
};
constexpr HoldEntry kHoldEntries[] = {
    {ZOR::Quill::kHeldNotRead, "a read failed"},
    {ZOR::Quill::kHeldNoMemory, "memory ran out while it loaded"},
    {ZOR::Quill::kHeldDamaged, "it is damaged, and could not be kept aside"},
    {ZOR::Quill::kHeldOtherVersion, "it is of another version, and could not be kept aside"},
    {ZOR::Quill::kHeldLink, "a link stands in its place; quill follows no link: remove it"},
};

}  // namespace

std::string StartWatch::held_cause() const {
  for (const LoggedEntry& entry : LogSink::instance().entries_since(mark_)) {
    if (entry.level != ZOR::Quill::kLogRefused) continue;
    for (const HoldEntry& hold : kHoldEntries) {
      if (entry.message_id == Tarn::Log::Id(hold.message)) return hold.cause;
    }
  }
  if (LogSink::instance().lost() != lost_before_) return "an entry of the start's log was lost";
  return std::string();
}

void report_held(const std::string& data_dir, const std::string& cause, std::ostream& err) {
  err << "quill: " << database_file(data_dir) << " could not be read (" << cause
      << "); nothing was changed\n";
}

SaveWatch::SaveWatch()
    : mark_(LogSink::instance().mark()), lost_before_(LogSink::instance().lost()) {}

std::string SaveWatch::fault(const std::string& data_dir) const {
  LogSink& sink = LogSink::instance();
  const std::vector<LoggedEntry> entries = sink.entries_since(mark_);
  // A lost entry has no level left to inspect, so any change in the lost count is taken as a
  // failure.
  bool refused = sink.lost() != lost_before_;
  for (const LoggedEntry& entry : entries)
    refused = refused || entry.level == ZOR::Quill::kLogRefused;
  // Quotes every entry since the mark, whatever its level; the list can be empty here only when
  // the lost count changed.
  if (refused) return entries.empty() ? "a log entry of the save was lost" : entries_text(entries);
  const std::string database = database_file(data_dir);
  const std::string fault = regular_file_fault(database, false);
  if (!fault.empty()) return database + ": " + fault + " after the save";
  return std::string();
}

void report_unsaved(const std::string& why, std::ostream& err) {
  err << "quill: the database was not saved: " << why << "\n";
}

}  // namespace QuillTool
