// `quill dump` and `quill verify`, on the database verifier and the store's
// snapshot decoding.
#include "db_commands.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db_format.h"
#include "db/db_verifier.h"
#include "entity_json.h"
#include "store/entity_store.h"
#include "tarn/buffer.h"
#include "text.h"

namespace QuillTool {

namespace {

// Keys stay in the order written: file order for the header, snapshot order
// for the store.
using json = nlohmann::ordered_json;
using ZOR::Quill::EntityStore;
namespace DB = Tarn::Collections::DB;

// One record value decoded as a store snapshot.
struct DecodedRecord {
  EntityStore store{false};
  bool decoded = false;
  uint64_t end = 0;  // where decoding stopped (failed, or after the last record)
  uint64_t size = 0;
};

void decode(const DB::VerifiedRecord& record, DecodedRecord& out) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(record.value.data());
  Tarn::Collections::StreamBuffer in(bytes, record.value.size());
  out.decoded = out.store.deserialize(in);
  out.end = in.Position();
  out.size = record.value.size();
}

// The magic as the four bytes it is in the file ("ZORB"), when they are
// letters; else the number.
json magic_to_json(uint32_t magic) {
  std::string text;
  for (int shift = 0; shift < 32; shift += 8) {
    const char c = static_cast<char>((magic >> shift) & 0xFF);
    if (c < ' ' || c > '~') return magic;
    text.push_back(c);
  }
  return text;
}

json header_to_json(const DB::VerifiedHeader& header) {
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

// The record IDs to show: every one (from least to most recent, or by ID),
// or the one record that holds `options.id` as its ID or an alias.
std::vector<uint32_t> shown_ids(const EntityStore& store, const DumpOptions& options) {
  std::vector<uint32_t> ids(store.age_list().begin(), store.age_list().end());
  if (options.one_record) {
    std::vector<uint32_t> one;
    for (uint32_t id : ids) {
      const auto& aliases = store.records().at(id).entity->aliases;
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

json snapshot_to_json(const EntityStore& store, const std::vector<uint32_t>& ids) {
  json records = json::array();
  for (uint32_t id : ids) {
    const auto& entity = *store.records().at(id).entity;
    records.push_back(
        json{{"id", id}, {"aliases", entity.aliases}, {"entity", entity_to_json(entity)}});
  }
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
std::string snapshot_fault(const DB::VerifiedRecord& record, const DecodedRecord& decoded) {
  const std::string where = "record " + std::to_string(record.key) + ": snapshot, at byte " +
                            std::to_string(decoded.end) + " of its " +
                            std::to_string(decoded.size) + ": ";
  if (!decoded.decoded) return where + "does not decode (short, foreign or repeated IDs)";
  if (decoded.end != decoded.size) return where + "bytes after the last record";
  if (decoded.store.entity_type() != record.key) {
    return "record " + std::to_string(record.key) + ": holds a snapshot of type " +
           std::to_string(decoded.store.entity_type());
  }
  return std::string();
}

}  // namespace

int dump_database(const std::string& path, const DumpOptions& options, std::ostream& out,
                  std::ostream& err) {
  const DB::VerifyResult result = DB::VerifyDatabaseFile(path.c_str());
  if (!result.ok) {
    err << "quill: error: " << path << ": fault at byte " << result.fault_offset << ": "
        << result.fault << "\n";
    return 1;
  }
  json records = json::array();
  bool all_decoded = true;
  bool found = false;
  for (const DB::VerifiedRecord& record : result.records) {
    DecodedRecord decoded;
    decode(record, decoded);
    json entry{{"key", record.key}, {"size", record.value.size()}};
    if (decoded.decoded) {
      const std::vector<uint32_t> ids = shown_ids(decoded.store, options);
      found = found || !ids.empty();
      entry["snapshot"] = snapshot_to_json(decoded.store, ids);
    } else {
      entry["snapshot"] = nullptr;
      entry["error"] = snapshot_fault(record, decoded);
      all_decoded = false;
    }
    records.push_back(std::move(entry));
  }
  const json document{{"path", path},
                      {"file_size", result.file_size},
                      {"header", header_to_json(result.header)},
                      {"records", std::move(records)}};
  out << document.dump(options.compact ? -1 : 2, ' ', false, json::error_handler_t::replace)
      << "\n";
  if (!all_decoded) {
    err << "quill: error: " << path << ": a record does not decode as a store snapshot\n";
    return 1;
  }
  if (options.one_record && !found) {
    err << "quill: error: " << path << ": no record holds ID " << options.id << "\n";
    return 1;
  }
  return 0;
}

int verify_database(const std::string& path, std::ostream& out, std::ostream& /*err*/) {
  const DB::VerifyResult result = DB::VerifyDatabaseFile(path.c_str());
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
  std::string stores;
  for (const DB::VerifiedRecord& record : result.records) {
    DecodedRecord decoded;
    decode(record, decoded);
    const std::string fault = snapshot_fault(record, decoded);
    if (!fault.empty()) {
      out << "fault: " << fault << "\n";
      return 1;
    }
    uint64_t aliases = 0;
    for (const auto& [id, record_entry] : decoded.store.records()) {
      aliases += record_entry.entity->aliases.size();
    }
    stores += " (type " + std::to_string(record.key) +
              "): " + with_thousands(decoded.store.record_count()) + " records, " +
              with_thousands(aliases) + " aliases;";
  }
  const size_t count = result.records.size();
  out << "ok: " << count << (count == 1 ? " store" : " stores") << stores << " "
      << with_thousands(result.file_size) << " bytes (magic, versions, CRCs, "
      << with_thousands(result.values_blocks)
      << " compressed blocks, record framing, snapshots, keys and IDs checked)\n";
  return 0;
}

}  // namespace QuillTool
