// `quill dump` and `quill verify`, on the database verifier and the store's
// snapshot decoding.
#include "db_commands.h"

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db_format.h"
#include "db/db_verifier.h"
#include "entity_json.h"
#include "store/entity_store.h"
#include "tarn/buffer.h"

namespace QuillTool {

namespace {

// Keys stay in the order written: file order for the header, snapshot order
// for the store.
using json = nlohmann::ordered_json;
using ZOR::Quill::EntityStore;
namespace DB = Tarn::Collections::DB;

constexpr uint32_t kUserVersion = 1;  // what the module writes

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

json header_to_json(const DB::VerifiedHeader& header) {
  return json{{"magic", header.magic},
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

json snapshot_to_json(const EntityStore& store) {
  json records = json::array();
  for (uint32_t id : store.age_list()) {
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

int dump_database(const std::string& path, std::ostream& out, std::ostream& err) {
  const DB::VerifyResult result = DB::VerifyDatabaseFile(path.c_str());
  if (!result.ok) {
    err << "quill: error: " << path << ": fault at byte " << result.fault_offset << ": "
        << result.fault << "\n";
    return 1;
  }
  json records = json::array();
  bool all_decoded = true;
  for (const DB::VerifiedRecord& record : result.records) {
    DecodedRecord decoded;
    decode(record, decoded);
    json entry{{"key", record.key}, {"size", record.value.size()}};
    if (decoded.decoded) {
      entry["snapshot"] = snapshot_to_json(decoded.store);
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
  out << document.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
  if (!all_decoded) {
    err << "quill: error: " << path << ": a record does not decode as a store snapshot\n";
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
  if (result.header.user_version != kUserVersion) {
    print_fault(out, DB::Format::kUserVersionOffset,
                "user version " + std::to_string(result.header.user_version) + ", expected " +
                    std::to_string(kUserVersion));
    return 1;
  }
  uint64_t entities = 0;
  uint64_t aliases = 0;
  for (const DB::VerifiedRecord& record : result.records) {
    DecodedRecord decoded;
    decode(record, decoded);
    const std::string fault = snapshot_fault(record, decoded);
    if (!fault.empty()) {
      out << "fault: " << fault << "\n";
      return 1;
    }
    entities += decoded.store.record_count();
    for (const auto& [id, record_entry] : decoded.store.records()) {
      aliases += record_entry.entity->aliases.size();
    }
  }
  out << "ok: " << result.records.size() << " records, " << entities << " entities, " << aliases
      << " aliases, " << result.values_blocks << " values blocks, " << result.file_size
      << " bytes\n";
  return 0;
}

}  // namespace QuillTool
