// `quill dump` and `quill verify`, on the database verifier and the store's
// snapshot decoding.
#include "db_commands.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "data_folder.h"
#include "db/db_file.h"
#include "db/db_format.h"
#include "db/db_verifier.h"
#include "db/value_limit.h"
#include "entity_json.h"
#include "quill/entities/concrete_entity.h"
#include "store/entity_store.h"
#include "tarn/buffer.h"
#include "text.h"

namespace QuillTool {

namespace {

// Keys stay in the order written: file order for the header, snapshot order
// for the store.
using json = nlohmann::ordered_json;
using ZOR::Quill::EntityStore;
namespace Fields = ZOR::Quill::Fields;
namespace DB = Tarn::Collections::DB;

// One record value decoded as a store snapshot.
struct DecodedRecord {
  EntityStore store{false};
  bool decoded = false;
  uint64_t end = 0;  // where decoding stopped (failed, or after the last record)
  uint64_t size = 0;
};

// The store as the file holds it: no byte limit cuts it down.
void decode(const uint8_t* bytes, uint32_t length, DecodedRecord& out) {
  Tarn::Collections::StreamBuffer in(bytes, length);
  out.store.set_byte_limit(UINT64_MAX);
  out.decoded = out.store.deserialize(in);
  out.end = in.Position();
  out.size = length;
}

// A file the user named, read through the standard library: it may be a
// link, or one of several names of a file (a backup made with hard links),
// which the base library's reader refuses for the module's own files.
class NamedFileSource : public DB::ByteSource {
 public:
  explicit NamedFileSource(const std::string& path) : in_(utf8_path(path), std::ios::binary) {}
  bool is_open() const { return in_.is_open(); }
  bool Read(void* data, uint32_t size) override {
    in_.read(static_cast<char*>(data), static_cast<std::streamsize>(size));
    if (in_.gcount() == static_cast<std::streamsize>(size)) return true;
    failure_ =
        in_.eof() ? Tarn::Collections::LoadFailure::kContent : Tarn::Collections::LoadFailure::kIo;
    return false;
  }
  bool Seek(uint64_t offset) override {
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    return !in_.fail();
  }
  Tarn::Collections::LoadFailure ReadFailure() const override { return failure_; }

 private:
  std::ifstream in_;
  Tarn::Collections::LoadFailure failure_ = Tarn::Collections::LoadFailure::kNone;
};

// Streams the database file, decoding each record as the walk reaches it:
// only one record's store is in memory at a time. `visit` gets the key and
// the decoded record. The database of the data folder is read as the module
// reads it (never through a link); a file the user named is read as named.
template <typename Visit>
DB::VerifyResult walk_stores(const DatabaseFile& file, Visit visit) {
  const auto each = [&visit](uint32_t key, const uint8_t* bytes, uint32_t length) {
    DecodedRecord decoded;
    decode(bytes, length, decoded);
    visit(key, decoded);
  };
  if (!file.named) return DB::VerifyDatabaseFile(file.path.c_str(), nullptr, each);
  NamedFileSource source(file.path);
  if (!source.is_open()) {
    DB::VerifyResult result;
    result.fault = "cannot open " + file.path;
    return result;
  }
  return DB::VerifyDatabaseStream(source, nullptr, each);
}

// The magic as the four bytes it is in the file ("ZORB"), when they are
// letters; else the number.
json magic_to_json(uint32_t magic) {
  std::string text;
  // Takes the lowest byte first, which is the file order of a little-endian number: 0x42524F5A
  // yields 5A, 4F, 52, 42, that is "ZORB".
  for (int shift = 0; shift < 32; shift += 8) {
    const char c = static_cast<char>((magic >> shift) & 0xFF);
    // One byte outside the range from space to '~' makes the whole result the number. Bytes from
    // 0x80 up fail whether char is signed (negative, below ' ') or unsigned (above '~').
    if (c < ' ' || c > '~') return magic;
    text.push_back(c);
  }
  return text;
}

json header_to_json(const DB::FileHeader& header) {
  return json{{"magic", magic_to_json(header.magic)},
              {"version", header.version},
              {"user_version", header.user_version},
              {"record_count", header.record_count},
              {"flags", header.flags},
              {"key_size", header.key_size},
              {"keys_offset", header.keys_offset},
              {"blob_size", header.blob_size},
              {"blob_crc", header.blob_crc},
              {"header_crc", header.header_crc}};
}

std::vector<uint32_t> shown_records(const EntityStore& store, const DumpOptions& options);

// Whether `node` (an entity as JSON, or a part of it) holds `value`: a
// string of those bytes, or a number written so.
bool holds_value(const json& node, const std::string& value) {
  if (node.is_string()) return node.get<std::string>() == value;
  if (node.is_number_unsigned()) return std::to_string(node.get<uint64_t>()) == value;
  if (node.is_object() && node.contains("hex")) return false;  // bytes that are not text
  for (const json& part : node) {
    if (holds_value(part, value)) return true;
  }
  return false;
}

// Leaves in `ids` the records whose fields hold `value`.
void keep_holders(const EntityStore& store, const std::string& value, std::vector<uint32_t>& ids) {
  std::vector<uint32_t> kept;
  for (uint32_t id : ids) {
    if (holds_value(entity_to_json(*store.records().at(id).entity), value)) kept.push_back(id);
  }
  ids.swap(kept);
}

// The record IDs to show: every one (from least to most recent, or by ID),
// or the one record that holds `options.id` as its ID or an alias; with a
// value, only the records that hold it.
std::vector<uint32_t> shown_ids(const EntityStore& store, const DumpOptions& options) {
  std::vector<uint32_t> ids = shown_records(store, options);
  if (options.by_value) keep_holders(store, options.value, ids);
  return ids;
}

std::vector<uint32_t> shown_records(const EntityStore& store, const DumpOptions& options) {
  std::vector<uint32_t> ids(store.age_list().begin(), store.age_list().end());
  if (options.one_record) {
    std::vector<uint32_t> one;
    for (uint32_t id : ids) {
      const auto record = store.records().at(id).entity;
      const auto& aliases = record->aliases;
      if (id == options.id ||
          std::find(aliases.begin(), aliases.end(), options.id) != aliases.end()) {
        one.push_back(id);
      }
    }
    return one;
  }
  if (options.sort_by_id) std::sort(ids.begin(), ids.end());
  return ids;
}

json record_to_json(const EntityStore& store, uint32_t id) {
  const auto record = store.records().at(id).entity;
  const auto& entity = *record;
  return json{{"id", id}, {"aliases", entity.aliases}, {"entity", entity_to_json(entity)}};
}

json snapshot_to_json(const EntityStore& store, const std::vector<uint32_t>& ids) {
  json records = json::array();
  for (uint32_t id : ids) records.push_back(record_to_json(store, id));
  const std::vector<uint32_t> free_ids(store.free_ids().begin(), store.free_ids().end());
  return json{{"type", store.entity_type()},  {"version", store.entity_version()},
              {"max_ids", store.max_ids()},   {"field_count", store.field_count()},
              {"last_id", store.last_id()},   {"free_ids", free_ids},
              {"records", std::move(records)}};
}

void print_fault(std::ostream& out, uint64_t offset, const std::string& what) {
  out << "fault at byte " << offset << ": " << what << "\n";
}

// The first fault of a record value that the file checks cannot see: a
// snapshot that does not decode, bytes after its last record, or a key that
// is not the snapshot's type. Empty when there is none.
std::string snapshot_fault(uint32_t key, const DecodedRecord& decoded) {
  const std::string where = "record " + std::to_string(key) + ": snapshot, at byte " +
                            std::to_string(decoded.end) + " of its " +
                            std::to_string(decoded.size) + ": ";
  if (!decoded.decoded) return where + "does not decode (short, foreign or repeated IDs)";
  if (decoded.end != decoded.size) return where + "bytes after the last record";
  if (decoded.store.entity_type() != key) {
    return "record " + std::to_string(key) + ": holds a snapshot of type " +
           std::to_string(decoded.store.entity_type());
  }
  return std::string();
}

// ---- stats ----

constexpr size_t kLongestLists = 20;
constexpr size_t kBarWidth = 40;

// One value a record holds, as stats names it.
struct FoundValue {
  std::string text;   // as the field shows it: a number, or a string in quotes
  json value;         // the plain value: a number, or a string (or {"hex":...})
  int position = -1;  // the position within a triple or pair; -1 elsewhere
};

// The value of `field` whose key is `hash`: a number or string itself, or
// the element or position of a list or tuple that holds it.
template <typename T>
bool find_value(const Fields::BaseField<T>& field, uint64_t hash, FoundValue& found) {
  if (!field.is_set()) return false;
  for (uint64_t mine : field.get_hashes()) {
    if (mine != hash) continue;
    found.text = field.to_string();
    if constexpr (std::is_same_v<T, std::string>) {
      found.value = bytes_to_json(field.get_value());
    } else {
      found.value = field.get_value();
    }
    return true;
  }
  return false;
}
// A tuple's keys are one per position with a value, in position order (each
// made distinct by its position).
template <size_t N>
bool find_value(const Fields::PriorityTupleField<Fields::StringField, N>& tuple, uint64_t hash,
                FoundValue& found) {
  const auto hashes = tuple.get_hashes();
  size_t key = 0;
  for (size_t p = 0; p < N; ++p) {
    const Fields::StringField& position = tuple.elements[p];
    if (!position.is_set()) continue;
    if (key < hashes.size() && hashes[key] == hash) {
      found.text = position.to_string();
      found.value = bytes_to_json(position.get_value());
      found.position = static_cast<int>(p);
      return true;
    }
    ++key;
  }
  return false;
}
template <typename E>
bool find_value(const Fields::ListField<E>& list, uint64_t hash, FoundValue& found) {
  for (const E& element : list.elements) {
    if (find_value(element, hash, found)) return true;
  }
  return false;
}

// The value of field `number` of `entity` for `hash`; an empty text when the
// record no longer holds it.
FoundValue field_value(const IEntity& entity, uint32_t number, uint64_t hash) {
  using ZOR::Quill::Entities::ConcreteEntity;
  const auto* concrete = dynamic_cast<const ConcreteEntity*>(&entity);
  FoundValue found;
  if (concrete == nullptr) return found;
  switch (number) {
    case 0:
      find_value(concrete->field<0>(), hash, found);
      break;
    case 1:
      find_value(concrete->field<1>(), hash, found);
      break;
    case 2:
      find_value(concrete->field<2>(), hash, found);
      break;
    case 3:
      find_value(concrete->field<3>(), hash, found);
      break;
    case 4:
      find_value(concrete->field<4>(), hash, found);
      break;
    case 5:
      find_value(concrete->field<5>(), hash, found);
      break;
    default:
      break;
  }
  return found;
}

// One entry of the store's field index: the `size` records whose field number `field` has the key
// `hash`. The index holds no text here, so `first_id` names a record from which field_value_text
// can recover the value.
struct HeldList {
  uint32_t field;
  uint64_t hash;
  uint32_t size;
  uint32_t first_id;
};

std::vector<HeldList> held_lists(const EntityStore& store) {
  std::vector<HeldList> lists;
  for (const auto& [number, index] : store.field_index()) {
    const uint32_t field = number;  // clang 14 cannot capture a structured binding
    index.for_each([&lists, field](uint64_t hash, const ZOR::Quill::IdList& ids) {
      // 0 means that no ID has been seen yet, so just the first one visited is kept.
      uint32_t first = 0;
      ids.for_each([&first](uint32_t id) {
        if (first == 0) first = id;
      });
      lists.push_back({field, hash, ids.size(), first});
    });
  }
  // Longest first, since store_stats takes its longest lists from the front. Ties go by field and
  // then by hash, which makes the order independent of the order in which the index is visited.
  std::sort(lists.begin(), lists.end(), [](const HeldList& a, const HeldList& b) {
    return a.size != b.size     ? a.size > b.size
           : a.field != b.field ? a.field < b.field
                                : a.hash < b.hash;
  });
  return lists;
}

// Lists by length, in buckets 1, 2, 3-4, 5-8, ... .
json length_histogram(const std::vector<HeldList>& lists) {
  std::vector<uint64_t> buckets;
  for (const HeldList& list : lists) {
    // The bit width of size - 1 puts each power of two at the top of its bucket: 1 gives 0, 2
    // gives 1, 3 and 4 give 2, 5 to 8 give 3. Sizes must be at least 1, because 0 would wrap
    // around and land in bucket 32.
    const size_t bucket = std::bit_width(list.size - 1u);
    // Buckets skipped while growing start at zero and are written out too, so the histogram has no
    // gaps up to the longest list.
    if (buckets.size() <= bucket) buckets.resize(bucket + 1);
    ++buckets[bucket];
  }
  json histogram = json::array();
  for (size_t b = 0; b < buckets.size(); ++b) {
    // Bucket 0 is just 1. Bucket 3 runs from (1 << 2) + 1 = 5 to 1 << 3 = 8.
    const uint64_t from = b == 0 ? 1 : (uint64_t{1} << (b - 1)) + 1;
    histogram.push_back({{"from", from}, {"to", uint64_t{1} << b}, {"lists", buckets[b]}});
  }
  return histogram;
}

json store_stats(const EntityStore& store) {
  uint64_t aliases = 0;
  std::vector<uint64_t> set(store.field_count(), 0);
  for (const auto& [id, record] : store.records()) {
    aliases += record.entity->aliases.size();
    for (size_t i = 0; i < set.size() && i < record.entity->fields.size(); ++i) {
      if (record.entity->fields[i]->is_set()) ++set[i];
    }
  }
  json fields = json::object();
  const auto sample = store.records().empty() ? nullptr : store.records().begin()->second.entity;
  for (size_t i = 0; i < set.size(); ++i) {
    const std::string name = sample != nullptr ? sample->get_field_name(static_cast<uint32_t>(i))
                                               : "field " + std::to_string(i);
    fields[name] = set[i];
  }
  const std::vector<HeldList> lists = held_lists(store);
  json longest = json::array();
  // A value one record holds is shared with none: the list names shared ones.
  for (size_t i = 0; i < lists.size() && i < kLongestLists && lists[i].size > 1; ++i) {
    const HeldList& list = lists[i];
    const auto record = store.records().at(list.first_id).entity;
    const auto& holder = *record;
    const FoundValue found = field_value(holder, list.field, list.hash);
    json entry{{"field", holder.get_field_name(list.field)}};
    if (found.position >= 0) entry["position"] = found.position;
    entry["ids"] = list.size;
    entry["value"] = found.value;
    entry["text"] = found.text;
    entry["first_id"] = list.first_id;
    longest.push_back(std::move(entry));
  }
  const std::vector<uint32_t> free_ids(store.free_ids().begin(), store.free_ids().end());
  const uint64_t ids_used = store.record_count() + aliases;
  const bool full = ids_used >= store.max_ids() || store.snapshot_size() >= DB::LargestSavedValue();
  return json{{"type", store.entity_type()},
              {"records", store.record_count()},
              {"aliases", aliases},
              {"ids_used", ids_used},
              {"max_ids", store.max_ids()},
              {"full", full},
              {"free_ids", free_ids.size()},
              {"last_id", store.last_id()},
              {"snapshot_bytes", store.snapshot_size()},
              {"snapshot_limit", DB::LargestSavedValue()},
              {"fields_set", std::move(fields)},
              {"id_lists", lists.size()},
              {"longest_lists", std::move(longest)},
              {"list_lengths", length_histogram(lists)}};
}

// "12.5%": `part` of `whole`, to a tenth of a percent.
std::string percent_of(uint64_t part, uint64_t whole) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f%%",
                whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole));
  return text;
}

void print_stats_text(const json& stats, std::ostream& out) {
  out << "store (type " << stats["type"] << "): " << counted(stats["records"], "record", "records")
      << ", " << counted(stats["aliases"], "alias", "aliases") << ", "
      << counted(stats["free_ids"], "free ID", "free IDs") << ", last ID " << stats["last_id"]
      << "\n";
  const uint64_t used = stats["ids_used"], max_ids = stats["max_ids"];
  out << "capacity: " << counted(used, "ID", "IDs") << " of " << with_thousands(max_ids)
      << " in use, by records and aliases (" << percent_of(used, max_ids) << ")"
      << (used >= max_ids ? "; full: a new record evicts the least recent one" : "") << "\n";
  const uint64_t bytes = stats["snapshot_bytes"], limit = stats["snapshot_limit"];
  out << "snapshot: " << with_thousands(bytes) << " of at most " << with_thousands(limit)
      << " bytes (" << percent_of(bytes, limit) << ")"
      << (bytes > limit    ? "; over the limit: a start evicts its least recent records"
          : bytes == limit ? "; full: a new record evicts the least recent ones"
                           : "")
      << "\n";
  out << "records that set each field:\n";
  for (const auto& [name, count] : stats["fields_set"].items()) {
    out << "  " << name << "  " << with_thousands(count.get<uint64_t>()) << "\n";
  }
  out << "the longest of " << counted(stats["id_lists"], "ID list", "ID lists")
      << " (records that share one value; position: of a triple or pair, from 0):\n";
  if (stats["longest_lists"].empty()) out << "  none: no value is shared by two records\n";
  for (const json& list : stats["longest_lists"]) {
    std::string field = list["field"].get<std::string>();
    if (list.contains("position")) field += "[" + std::to_string(list["position"].get<int>()) + "]";
    out << "  " << counted(list["ids"], "ID", "IDs") << "  " << field << " "
        << list["text"].get<std::string>() << "  (first: record " << list["first_id"] << ")\n";
  }
  uint64_t most = 1;
  for (const json& bucket : stats["list_lengths"])
    most = std::max(most, bucket["lists"].get<uint64_t>());
  out << "ID lists by length:\n";
  for (const json& bucket : stats["list_lengths"]) {
    const uint64_t from = bucket["from"], to = bucket["to"], count = bucket["lists"];
    const std::string range =
        from == to ? std::to_string(from) : std::to_string(from) + "-" + std::to_string(to);
    // Log-scale: 1 and 10 lists draw bars of different lengths.
    const size_t bar =
        count == 0
            ? 0
            : std::max<size_t>(1, static_cast<size_t>(std::ceil(kBarWidth * std::log2(count + 1.0) /
                                                                std::log2(most + 1.0))));
    out << "  " << std::string(range.size() < 11 ? 11 - range.size() : 0, ' ') << range << "  "
        << std::string(12 - std::min<size_t>(12, with_thousands(count).size()), ' ')
        << with_thousands(count) << "  " << std::string(bar, '#') << "\n";
  }
}

}  // namespace

namespace {

// When the file was last written, as UTC ("2027-01-04 03:10:00 UTC"), and
// how many seconds ago; false when that cannot be told.
bool written_at(const std::string& path, std::string& when, int64_t& age_seconds) {
  std::error_code failure;
  const auto written = std::filesystem::last_write_time(utf8_path(path), failure);
  if (failure) return false;
  const auto system = std::chrono::file_clock::to_sys(written);
  const std::time_t time = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(system));
  std::tm parts{};
#ifdef _WIN32
  if (gmtime_s(&parts, &time) != 0) return false;
#else
  if (gmtime_r(&time, &parts) == nullptr) return false;
#endif
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &parts);
  when = text;
  age_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - system)
          .count();
  return true;
}

// "3 min ago", "2 h 5 min ago", "4 days ago".
std::string age_text(int64_t seconds) {
  if (seconds < 60) return "just now";
  const int64_t minutes = seconds / 60;
  if (minutes < 60) return std::to_string(minutes) + " min ago";
  const int64_t hours = minutes / 60;
  if (hours < 48) return std::to_string(hours) + " h " + std::to_string(minutes % 60) + " min ago";
  return std::to_string(hours / 24) + " days ago";
}

}  // namespace

int stats_database(const DatabaseFile& file, bool as_json, std::ostream& out, std::ostream& err) {
  const std::string& path = file.path;
  json stores = json::array();
  std::string first_fault;
  const DB::VerifyResult result =
      walk_stores(file, [&](uint32_t key, const DecodedRecord& decoded) {
        const std::string fault = snapshot_fault(key, decoded);
        if (first_fault.empty() && !fault.empty()) first_fault = fault;
        if (first_fault.empty()) stores.push_back(store_stats(decoded.store));
      });
  if (!result.ok) {
    err << "quill: error: " << path << ": fault at byte " << result.fault_offset << ": "
        << result.fault << "\n";
    return 1;
  }
  if (!first_fault.empty()) {
    err << "quill: error: " << path << ": " << first_fault << "\n";
    return 1;
  }
  std::string when;
  int64_t age = 0;
  const bool dated = written_at(path, when, age);
  if (as_json) {
    json document{{"path", path}, {"file_size", result.file_size}};
    document["written"] = dated ? json(when) : json(nullptr);
    document["age_seconds"] = dated ? json(age) : json(nullptr);
    document["stores"] = std::move(stores);
    out << document.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
    return 0;
  }
  out << path << ": " << with_thousands(result.file_size) << " bytes";
  if (dated) out << ", written " << when << " (" << age_text(age) << ")";
  out << "\n";
  for (const json& stats : stores) print_stats_text(stats, out);
  return 0;
}

namespace {

// --jsonl: one line per record, {"type":T,"id":N,"entity":{...}} (the entity
// with its aliases).
void write_record_lines(uint32_t type, const EntityStore& store, const std::vector<uint32_t>& ids,
                        std::ostream& out) {
  for (uint32_t id : ids) {
    const json line{
        {"type", type}, {"id", id}, {"entity", entity_to_json(*store.records().at(id).entity)}};
    out << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
  }
}

}  // namespace

int dump_database(const DatabaseFile& file, const DumpOptions& options, std::ostream& out,
                  std::ostream& err) {
  const std::string& path = file.path;
  json records = json::array();
  std::string first_fault;
  bool found = false;
  const DB::VerifyResult result =
      walk_stores(file, [&](uint32_t key, const DecodedRecord& decoded) {
        json entry{{"key", key}, {"size", decoded.size}};
        if (decoded.decoded) {
          const std::vector<uint32_t> ids = shown_ids(decoded.store, options);
          found = found || !ids.empty();
          if (options.jsonl) {
            write_record_lines(key, decoded.store, ids, out);
          } else {
            entry["snapshot"] = snapshot_to_json(decoded.store, ids);
          }
        } else {
          entry["snapshot"] = nullptr;
        }
        const std::string fault = snapshot_fault(key, decoded);
        if (!fault.empty()) {
          entry["error"] = fault;
          if (first_fault.empty()) first_fault = fault;
        }
        records.push_back(std::move(entry));
      });
  if (!result.ok) {
    err << "quill: error: " << path << ": fault at byte " << result.fault_offset << ": "
        << result.fault << "\n";
    return 1;
  }
  if (!options.jsonl) {
    const json document{{"path", path},
                        {"file_size", result.file_size},
                        {"header", header_to_json(result.header)},
                        {"records", std::move(records)}};
    out << document.dump(options.compact ? -1 : 2, ' ', false, json::error_handler_t::replace)
        << "\n";
  }
  if (!first_fault.empty()) {
    err << "quill: error: " << path << ": " << first_fault << "\n";
    return 1;
  }
  if (options.one_record && !found) {
    err << "quill: error: " << path << ": no record holds ID " << options.id
        << (options.by_value ? " and the value \"" + options.value + "\"" : std::string()) << "\n";
    return 1;
  }
  if (options.by_value && !found) {
    err << "quill: error: " << path << ": no record holds the value \"" << options.value << "\"\n";
    return 1;
  }
  return 0;
}

int verify_database(const DatabaseFile& file, std::ostream& out, std::ostream& /*err*/) {
  std::string first_fault;
  std::string stores;
  const DB::VerifyResult result =
      walk_stores(file, [&](uint32_t key, const DecodedRecord& decoded) {
        const std::string fault = snapshot_fault(key, decoded);
        if (first_fault.empty() && !fault.empty()) first_fault = fault;
        if (!first_fault.empty()) return;
        uint64_t aliases = 0;
        for (const auto& [id, record_entry] : decoded.store.records()) {
          aliases += record_entry.entity->aliases.size();
        }
        stores += " (type " + std::to_string(key) +
                  "): " + counted(decoded.store.record_count(), "record", "records") + ", " +
                  counted(aliases, "alias", "aliases") + ";";
      });
  if (!result.ok) {
    print_fault(out, result.fault_offset, result.fault);
    return 1;
  }
  if (result.header.user_version != kWrittenUserVersion) {
    print_fault(out, DB::Format::kUserVersionOffset,
                "user version " + std::to_string(result.header.user_version) + ", expected " +
                    std::to_string(kWrittenUserVersion));
    return 1;
  }
  if (!first_fault.empty()) {
    out << "fault: " << first_fault << "\n";
    return 1;
  }
  const size_t count = result.records_walked;
  out << "ok: " << count << (count == 1 ? " store" : " stores") << stores << " "
      << with_thousands(result.file_size) << " bytes (magic, versions, CRCs, "
      << counted(result.values_blocks, "compressed block", "compressed blocks")
      << ", record framing, snapshots, keys and IDs checked)\n";
  return 0;
}

}  // namespace QuillTool
