// The host side of the module's life cycle.

#include "module_session.h"

#include <filesystem>
#include <iostream>

#include "memory_tracker.h"
#include "read_only_manager.h"
#include "tarn/database_manager.h"
#include "tarn/path.h"

namespace QuillTool {

// ---- LogSink ----

LogSink& LogSink::instance() {
  // Built on first use. The log callback is a plain function without a context argument, so
  // on_entry finds the sink through here.
  static LogSink sink;
  return sink;
}

void LogSink::install(bool echo) {
  {
    // Set before the callback is installed, so the first entry already sees it, and under the lock
    // because keep reads it on the module's threads.
    std::lock_guard<std::mutex> lock(mutex_);
    echo_ = echo;
  }
  Tarn::Log::fnLogCallback = &LogSink::on_entry;
}

void LogSink::uninstall() { Tarn::Log::fnLogCallback = nullptr; }

std::vector<LoggedEntry> LogSink::take_entries() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<LoggedEntry> taken;
  // The swap leaves entries_ empty, so marks taken earlier no longer match its positions.
  taken.swap(entries_);
  return taken;
}

size_t LogSink::mark() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

std::vector<LoggedEntry> LogSink::entries_since(size_t mark) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A mark is an index: with mark 3 and five entries kept, entries 3 and 4 are copied. The test
  // also keeps begin() + mark within the vector.
  if (mark >= entries_.size()) return {};
  return std::vector<LoggedEntry>(entries_.begin() + static_cast<std::ptrdiff_t>(mark),
                                  entries_.end());
}

// The module calls this from any of its threads: nothing may leave it.
void LogSink::on_entry(const Tarn::Log::Entry& entry) {
  try {
    instance().keep(entry);
  } catch (...) {
    // This path does not hold mutex_, hence the atomic; a bare count needs no ordering.
    instance().lost_.fetch_add(1, std::memory_order_relaxed);
  }
}

void LogSink::keep(const Tarn::Log::Entry& entry) {
  const LoggedEntry kept{entry.level,       entry.component,  entry.file_id,
                         entry.function_id, entry.message_id, entry.line};
  // The copy is made before locking to keep the lock short. Echoing under it keeps lines from
  // different threads whole and in the order of entries_.
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.push_back(kept);
  if (echo_) std::cerr << "quill: " << entry_text(kept) << "\n";
}

// ---- ModuleSession ----

ModuleSession::ModuleSession() = default;

// The module object goes before Uninit, and both run while library_ is still loaded, since members
// are destroyed only after this body.
ModuleSession::~ModuleSession() {
  destroy();
  uninit();
}

namespace {

// Whether "${P}" now stands for `folder`: the base library keeps the folder
// in memory of its own, and when that runs out it falls back to the current
// folder without a word.
bool placeholder_is(const std::string& folder) {
  const std::string expected = folder.empty() ? "." : folder;
  std::string expanded(expected.size() + 2, '\0');
  if (!Tarn::OS::Path::Expand(Tarn::OS::Path::kPlaceholder, expanded.data(),
                              static_cast<uint32_t>(expanded.size()))) {
    return false;
  }
  return expanded.c_str() == expected;
}

}  // namespace

bool ModuleSession::open(const HostOptions& options, std::string& error, DatabaseAccess access) {
  Tarn::OS::Path::SetPlaceholderFolder(options.data_dir.c_str());
  if (!placeholder_is(options.data_dir)) {
    out_of_memory_ = true;
    error = "out of memory";
    return false;
  }
  if (access == DatabaseAccess::kReadOnly) {
    manager_ = std::make_unique<ReadOnlyDatabaseManager>();
  } else if (options.manager) {
    manager_ = std::make_unique<Tarn::Utils::DatabaseManager>();
  }
  services_.manager = manager_.get();
  services_.setting = static_cast<uint8_t>(options.setting);
  const std::string path =
      options.module_path.empty() ? default_module_path() : options.module_path;
  const bool loaded = library_.load(path, error);
  out_of_memory_ = library_.out_of_memory;
  return loaded;
}

bool ModuleSession::create() {
  if (module_ != nullptr || library_.init == nullptr) return false;
  module_ = library_.init(&MemoryTracker::instance());
  uninit_done_ = false;
  if (module_ == nullptr) return false;
  service_ = static_cast<ZOR::Comm::Interfaces::IQuill*>(
      module_->query_interface(ZOR::Comm::Interfaces::IQuill::kInterfaceNumber));
  insight_ = static_cast<ZOR::Comm::Interfaces::IQuillInsight*>(
      module_->query_interface(ZOR::Comm::Interfaces::IQuillInsight::kInterfaceNumber));
  return true;
}

bool ModuleSession::destroy() {
  if (module_ == nullptr) return false;
  delete module_;
  module_ = nullptr;
  service_ = nullptr;
  insight_ = nullptr;
  return true;
}

void ModuleSession::uninit() {
  // The flag starts true and is set again below, so Uninit runs once after an Init and not at all
  // without one.
  if (uninit_done_ || library_.uninit == nullptr) return;
  library_.uninit();
  uninit_done_ = true;
}

// The host context is the session itself: the module keeps it and never uses it.
bool ModuleSession::initialize() {
  return module_ != nullptr && module_->initialize(&services_, this);
}

bool ModuleSession::start() { return module_ != nullptr && module_->start(); }

bool ModuleSession::stop() { return module_ != nullptr && module_->stop(); }

bool ModuleSession::status() { return module_ != nullptr && module_->is_running(); }

}  // namespace QuillTool
