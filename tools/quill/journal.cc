// The journal of merges: appended one line per resolve that changed records.
#include "journal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <ostream>

#include "data_folder.h"
#include "entity_json.h"
#include "json_writer.h"
#include "persistence/persistence_format.h"
#include "tarn/env.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace QuillTool {
namespace {

namespace Format = ZOR::Quill::PersistenceFormat;
// Buffers one JSON line for each resolve that changed records and appends the lines to the journal
// in blocks. open counts the lines already there, so that numbering goes on from them, and takes
// the descriptor; record adds an entry to text_ and calls flush once the buffer reaches
// kBlockBytes; the destructor flushes what is left and closes. A failed write sets failed_, after
// which neither record nor flush writes again.
constexpr const char* kJournalName = "journal.jsonl";

// The lines `path` holds now (0 when it cannot be read).
uint64_t count_lines(const std::string& path) {
  std::ifstream in(utf8_path(path), std::ios::binary);
  uint64_t lines = 0;
  char buffer[65536];
  // The last read comes up short and fails, yet gcount still gives its bytes: 70000 bytes are one
  // full read of 65536 and a failed one of 4464.
  while (in.read(buffer, sizeof(buffer)) || in.gcount() > 0) {
    for (std::streamsize i = 0; i < in.gcount(); ++i) lines += buffer[i] == '\n';
  }
  return lines;
}

// "2027-01-04T03:30:00Z", `now` in UTC.
std::string utc_text(std::time_t now) {
  std::tm parts{};
#ifdef _WIN32
  gmtime_s(&parts, &now);
#else
  gmtime_r(&now, &parts);
#endif
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

int open_for_append(const std::string& path) {
#ifdef _WIN32
  return _wopen(utf8_path(path).wstring().c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY,
                _S_IREAD | _S_IWRITE);
#else
  // O_NOFOLLOW makes a link fail with ELOOP, which open reports in its own words. The mode here
  // applies only to a file being created; fchmod sets it on one that was there before.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                        Tarn::OS::kPrivateFileMode);
  if (fd >= 0 && fchmod(fd, Tarn::OS::kPrivateFileMode) != 0) {
    // The umask cannot have widened it: open never grants more than asked.
  }
  return fd;
#endif
}

bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
#ifdef _WIN32
    const int wrote = _write(fd, text.data() + done, static_cast<unsigned>(text.size() - done));
#else
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    // An interrupted write took nothing, so it is tried again from the same place; a short write
    // moves `done` on.
    if (wrote < 0 && errno == EINTR) continue;
#endif
    if (wrote <= 0) return false;
    done += static_cast<size_t>(wrote);
  }
  return true;
}

}  // namespace

std::string journal_file(const std::string& data_dir) {
  return utf8_text(utf8_path(data_dir) / Format::kFolderName / kJournalName);
}

Journal::~Journal() {
  flush();
#ifdef _WIN32
  if (fd_ >= 0) _close(fd_);
#else
  if (fd_ >= 0) ::close(fd_);
#endif
}

bool Journal::open(const std::string& data_dir, const char* source, std::ostream& err) {
  const std::string path = journal_file(data_dir);
  source_ = source;
  entries_ = count_lines(path);
  fd_ = open_for_append(path);
  text_.reserve(2 * kBlockBytes);
  if (fd_ < 0) {
    err << "quill: error: cannot open the journal " << path << ": "
        << (errno == ELOOP ? "is a link" : std::strerror(errno)) << "\n";
    return false;
  }
  return true;
}

bool Journal::kept(const Insight::Outcome& outcome) {
  return outcome.kind == Insight::Kind::kCreated || !outcome.absorbed.empty() ||
         !outcome.evicted.empty();
}

bool Journal::record(uint64_t line, const InsightEntity& entity, const Insight::Outcome& outcome) {
  // Without an open journal this is a success, so callers need not ask first.
  if (fd_ < 0 || !kept(outcome)) return true;
  if (failed_) return false;
  const std::time_t now = std::time(nullptr);
  // Entries within the same second share one formatted text.
  if (now != time_) {
    time_ = now;
    time_text_ = utc_text(now);
  }
  JsonWriter out(text_);
  out.begin_object();
  out.key("entry");
  out.number(entries_ + 1);
  out.key("time");
  out.string(time_text_);
  out.key("source");
  out.string(source_);
  out.key("line");
  out.number(line);
  out.key("id");
  out.number(outcome.id);
  out.key("outcome");
  write_outcome(out, outcome);
  out.key("ties");
  write_ties(out, outcome, entity);
  out.key("entity");
  write_entity(out, entity);
  out.end_object();
  text_.push_back('\n');
  ++entries_;
  // A block goes out only after a whole entry, so it may run past kBlockBytes.
  return text_.size() < kBlockBytes || flush();
}

bool Journal::flush() {
  if (fd_ < 0 || failed_ || text_.empty()) return !failed_;
  failed_ = !write_all(fd_, text_);
  // Counts only blocks written in full; the buffer is emptied either way.
  if (!failed_) bytes_written_ += text_.size();
  text_.clear();
  return !failed_;
}

}  // namespace QuillTool
