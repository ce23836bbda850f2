// `quill why ID`: the story of a record, read back from the journal. The
// journal's entries are replayed in order: a created record starts a story,
// an absorption moves the absorbed record's story (and its IDs) into the
// result's, an eviction ends a story and releases its IDs. The record that
// ID names at the end is told from its first entry on, with every record it
// absorbed; a record whose creation the journal does not hold was made
// before the journal began (or by a resolve without --journal), and the
// story says so.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "data_folder.h"
#include "insight_commands.h"
#include "journal.h"

namespace QuillTool {
namespace {

using Json = nlohmann::ordered_json;

// One record's story as the journal tells it.
struct Story {
  uint64_t created = 0;  // the entry that created it; 0: before the journal
  std::string created_at;
  std::string entity;  // the input entity of its creation, as JSON
  struct Absorption {
    uint64_t entry = 0;
    std::string at;
    uint32_t id = 0;
    std::string ties;  // the tying values in words
    std::unique_ptr<Story> story;
  };
  std::vector<Absorption> absorbed;
};

// The entry's place in words: "entry 3 (2027-01-04T03:30:00Z, resolve line 3)".
std::string place(const Json& entry) {
  return "entry " + std::to_string(entry.value("entry", uint64_t{0})) + " (" +
         entry.value("time", std::string("?")) + ", " + entry.value("source", std::string("?")) +
         " line " + std::to_string(entry.value("line", uint64_t{0})) + ")";
}

std::string tie_words(const Json& values) {
  std::string text;
  for (const Json& value : values) {
    if (!text.empty()) text += ", ";
    text += value.value("field", std::string("?")) + " " + value["value"].dump();
  }
  return text.empty() ? std::string("no shared value") : text;
}

class Replay {
 public:
  // Replays one journal entry; false when it is not one.
  bool apply(const Json& entry) {
    if (!entry.is_object() || !entry.contains("id") || !entry.contains("outcome")) return false;
    const uint32_t id = entry["id"].get<uint32_t>();
    const Json& outcome = entry["outcome"];
    for (const Json& evicted : outcome.value("evicted", Json::array())) {
      end_story(evicted.get<uint32_t>(), entry);
    }
    for (const Json& released : outcome.value("released", Json::array())) {
      const uint32_t gone = released.get<uint32_t>();
      owner_.erase(gone);
      released_at_[gone] = place(entry);
    }
    std::unique_ptr<Story>& story = stories_[id];
    if (outcome.value("kind", std::string()) == "created") {
      story = std::make_unique<Story>();
      story->created = entry.value("entry", uint64_t{0});
      story->created_at = place(entry);
      story->entity = entry.contains("entity") ? entry["entity"].dump() : std::string("?");
    } else if (story == nullptr) {
      story = std::make_unique<Story>();  // made before the journal began
    }
    owner_[id] = id;
    released_at_.erase(id);
    absorb_all(id, entry, *story);
    return true;
  }

  // The record `id` names now, or 0.
  uint32_t record_of(uint32_t id) const {
    for (int steps = 0; steps < 64; ++steps) {
      const auto found = owner_.find(id);
      if (found == owner_.end()) return 0;
      if (found->second == id) return id;
      id = found->second;
    }
    return 0;
  }

  const Story* story(uint32_t record) const {
    const auto found = stories_.find(record);
    return found == stories_.end() ? nullptr : found->second.get();
  }
  std::string released_at(uint32_t id) const {
    const auto found = released_at_.find(id);
    return found == released_at_.end() ? std::string() : found->second;
  }

 private:
  void absorb_all(uint32_t id, const Json& entry, Story& story) {
    for (const Json& tie : entry.value("ties", Json::array())) {
      Story::Absorption absorption;
      absorption.entry = entry.value("entry", uint64_t{0});
      absorption.at = place(entry);
      absorption.id = tie.value("id", 0u);
      absorption.ties = tie_words(tie.value("values", Json::array()));
      auto absorbed = stories_.find(absorption.id);
      if (absorbed != stories_.end()) {
        absorption.story = std::move(absorbed->second);
        stories_.erase(absorbed);
      }
      owner_[absorption.id] = id;
      story.absorbed.push_back(std::move(absorption));
    }
  }

  void end_story(uint32_t id, const Json& entry) {
    stories_.erase(id);
    owner_.erase(id);
    released_at_[id] = place(entry);
  }

  std::map<uint32_t, std::unique_ptr<Story>> stories_;  // by live record ID
  std::map<uint32_t, uint32_t> owner_;                  // every live ID: the record it names
  std::map<uint32_t, std::string> released_at_;         // IDs evicted or released, and where
};

// Tells `story` of record `id`, indented by `depth`; counts in `uncovered`
// the records whose beginning the journal does not hold.
void tell(const Story& story, uint32_t id, int depth, std::ostream& out,
          std::vector<uint32_t>& uncovered) {
  const std::string indent(static_cast<size_t>(depth) * 2, ' ');
  if (story.created != 0) {
    out << indent << "record " << id << " was created at " << story.created_at << " from "
        << story.entity << "\n";
  } else {
    out << indent << "record " << id << " was made before the journal began\n";
    uncovered.push_back(id);
  }
  for (const Story::Absorption& absorbed : story.absorbed) {
    out << indent << "  absorbed record " << absorbed.id << " at " << absorbed.at << ", tied by "
        << absorbed.ties << "\n";
    if (absorbed.story != nullptr) {
      tell(*absorbed.story, absorbed.id, depth + 2, out, uncovered);
    } else {
      out << indent << "    record " << absorbed.id << " was made before the journal began\n";
      uncovered.push_back(absorbed.id);
    }
  }
}

}  // namespace

int why_command(const std::string& data_dir, uint32_t id, std::ostream& out, std::ostream& err) {
  const std::string path = journal_file(data_dir);
  const std::string fault = regular_file_fault(path, false);
  if (!fault.empty()) {
    err << "quill: error: " << path << ": " << fault
        << " (run or resolve with --journal keeps one)\n";
    return kExitUsage;
  }
  std::ifstream in(utf8_path(path), std::ios::binary);
  if (!in) {
    err << "quill: error: cannot open " << path << ": " << std::strerror(errno) << "\n";
    return kExitUsage;
  }
  Replay replay;
  std::string line;
  uint64_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    const Json entry = Json::parse(line, nullptr, false);
    if (!replay.apply(entry)) {
      err << "quill: error: " << path << " line " << number << " is not a journal entry\n";
      return kExitFailure;
    }
  }
  const uint32_t record = replay.record_of(id);
  if (record == 0) {
    const std::string released = replay.released_at(id);
    if (!released.empty()) {
      out << "ID " << id << " names no record: it was released at " << released << "\n";
    } else {
      out << "the journal holds nothing of ID " << id
          << ": its record was made before the journal began, by resolves without --journal, "
             "or never\n";
    }
    return kExitFailure;
  }
  if (record != id) out << "ID " << id << " is an alias of record " << record << "\n";
  std::vector<uint32_t> uncovered;
  tell(*replay.story(record), record, 0, out, uncovered);
  if (!uncovered.empty()) {
    out << "the journal does not cover the whole past of record " << record << ": record"
        << (uncovered.size() == 1 ? "" : "s");
    for (uint32_t made : uncovered) out << " " << made;
    out << (uncovered.size() == 1 ? " was" : " were") << " made before it began\n";
  }
  return 0;
}

}  // namespace QuillTool
