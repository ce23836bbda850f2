// Writes the seed inputs of the fuzz targets, made by the code under test:
// database files saved by RecordDatabase, store snapshots encoded by
// EntityStore, and entities written by the host program's JSON writer.
// Usage: quill_fuzz_seeds <corpus folder>; it fills <folder>/<target>/.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "db/record_database.h"
#include "entity_json.h"
#include "fuzz_codec.h"
#include "quill/entities/concrete_entity.h"
#include "store/entity_store.h"
#include "support/store_invariants.h"
#include "support/store_locking.h"
#include "tarn/buffer.h"

namespace {

using Database = Tarn::Collections::RecordDatabase<uint32_t>;
using Tarn::Collections::Buffer;
using ZOR::Quill::EntityStore;
namespace Flags = Tarn::Collections::DatabaseFlags;

constexpr uint32_t kUnbounded = 0xFFFFFFFFu;

// An existing file is truncated, so a rerun replaces its seeds. The folder must already exist: if
// the open fails, the stream stays in its failed state through the write and the result is false.
bool WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// The position in this list numbers the field and JSON seed files and sets the order in which
// Snapshots resolves entities, so reordering it changes the corpus. The second entity repeats the
// first one's number 42 with other texts.
std::vector<QuillTest::Values> SampleEntities() {
  QuillTest::Values full;
  full.aliases = {7};
  full.has_number = true;
  full.number = 42;
  full.text = "alice";
  full.numbers = {1, 2, 3};
  full.texts = {"a", "bc"};
  full.triple = {"x", "", "z"};
  full.pairs = {{"k", "v"}, {"k2", "v2"}};
  QuillTest::Values same_number;
  same_number.has_number = true;
  same_number.number = 42;
  same_number.texts = {"d"};
  QuillTest::Values binary_text;
  // The length is given because the text starts with a zero byte; without it the constructor would
  // stop there and leave an empty string.
  binary_text.text = std::string("\x00\xff\x01", 3);
  binary_text.numbers = {9};
  return {full, same_number, binary_text};
}

// Snapshots of a store after each sample entity is resolved into it.
std::vector<std::string> Snapshots() {
  std::vector<std::string> snapshots;
  EntityStore store = QuillTest::MakeStore();
  // The store is encoded before each resolve and once more after the loop, so three samples give
  // four snapshots, the first of a store with nothing resolved into it. Any failure drops them all
  // and returns an empty list, which WriteSnapshotSeeds reports as a failure.
  for (const auto& values : SampleEntities()) {
    Buffer out;
    if (!out.Create(0, kUnbounded, 100, true, 1) || !QuillTest::LockedSerialize(store, out))
      return {};
    snapshots.emplace_back(reinterpret_cast<const char*>(out.Data()), out.Length());
    uint32_t id = 0;
    if (!QuillTest::LockedResolve(store, *QuillTest::MakeEntity(values), id, {})) return {};
  }
  Buffer out;
  if (!out.Create(0, kUnbounded, 100, true, 1) || !QuillTest::LockedSerialize(store, out))
    return {};
  snapshots.emplace_back(reinterpret_cast<const char*>(out.Data()), out.Length());
  return snapshots;
}

// Saves the values under the keys 0, 1, 2 and so on, in list order. An empty list gives a database
// with no Put at all.
bool SaveDatabase(const std::filesystem::path& path, uint32_t extra_flags,
                  const std::vector<std::string>& values) {
  Database db;
  // Starts with the default key 0x5A, so a block of the single byte 'a' (0x61) would be encoded as
  // 'Q' and 0x3B.
  QuillFuzz::FuzzCodec codec;
  uint32_t flags = Flags::SearchBinary | Flags::NoLoadOnOpen | extra_flags;
  Tarn::Collections::IDatabaseCodec* used_codec = (flags & Flags::UseCodec) != 0 ? &codec : nullptr;
  if (!db.Open(path.string().c_str(), 4, kUnbounded, 4, flags, 1, 0, used_codec, 0, kUnbounded,
               nullptr)) {
    return false;
  }
  uint32_t key = 0;
  for (const auto& bytes : values) {
    Buffer value;
    if (!value.Create(0, kUnbounded, 100, true, 1)) return false;
    // An empty value skips the push and is stored as the freshly created buffer, as with the first
    // entry of short_values.db.
    if (!bytes.empty() && value.PushBuffer(bytes.data(), uint32_t(bytes.size())) == Buffer::kFailed)
      return false;
    if (!db.Put(key++, value, false, nullptr)) return false;
  }
  // The result of Close is part of the outcome, so a database that fails to close counts as not
  // written.
  return db.Close();
}

bool WriteDatabaseSeeds(const std::filesystem::path& folder,
                        const std::vector<std::string>& snapshots) {
  return SaveDatabase(folder / "empty.db", 0, {}) &&
         SaveDatabase(folder / "snapshots.db", 0, snapshots) &&
         SaveDatabase(folder / "snapshots_stored.db", Flags::NoCompression, snapshots) &&
         SaveDatabase(folder / "short_values.db", Flags::NoCompression, {"", "a", "bc"}) &&
         SaveDatabase(folder / "codec.db", Flags::UseCodec, snapshots) &&
         SaveDatabase(folder / "codec_stored.db", Flags::UseCodec | Flags::NoCompression,
                      {"", "a", "bc"});
}

bool WriteSnapshotSeeds(const std::filesystem::path& folder,
                        const std::vector<std::string>& snapshots) {
  for (size_t i = 0; i < snapshots.size(); ++i) {
    if (!WriteBytes(folder / ("store_" + std::to_string(i) + ".bin"), snapshots[i])) return false;
  }
  // With no snapshots the loop writes nothing and would pass unnoticed; an empty list means that
  // Snapshots failed.
  return !snapshots.empty();
}

// Per field: its number, then its encoding, for every sample entity.
bool WriteFieldSeeds(const std::filesystem::path& folder) {
  int sample = 0;
  for (const auto& values : SampleEntities()) {
    const auto entity = QuillTest::MakeEntity(values);
    for (size_t field = 0; field < entity->fields.size(); ++field) {
      uint8_t number = static_cast<uint8_t>(field);
      Buffer out;
      // The number must go in before the encoding, because field_fuzz takes the first byte as the
      // field's index and decodes the rest. The file entity_1_field_3.bin, for example, starts
      // with the byte 3.
      if (!out.Create(0, kUnbounded, 100, true, 1) ||
          out.PushBuffer(&number, 1) == Buffer::kFailed ||
          !entity->fields[number]->serialize(out)) {
        return false;
      }
      std::string name = "entity_" + std::to_string(sample) + "_field_" + std::to_string(number);
      if (!WriteBytes(folder / (name + ".bin"),
                      std::string(reinterpret_cast<const char*>(out.Data()), out.Length()))) {
        return false;
      }
    }
    ++sample;
  }
  return true;
}

bool WriteJsonSeeds(const std::filesystem::path& folder) {
  int number = 0;
  for (const auto& values : SampleEntities()) {
    std::string text = QuillTool::entity_to_json(*QuillTest::MakeEntity(values)).dump();
    if (!WriteBytes(folder / ("entity_" + std::to_string(number++) + ".json"), text)) return false;
  }
  // The reader's bounds and refusals.
  const std::pair<const char*, std::string> kLines[] = {
      {"nested_five.json", R"({"field_6":[["a",{"hex":"00"}]],"aliases":[[[]]]})"},
      {"nested_six.json", "[[[[[[1]]]]]]"},
      {"zero_after_value.json", std::string("{\"field_1\":1}\0{\"field_2\":\"x\"}", 29)},
      {"key_twice.json", R"({"field_2":"a","field_4":["b"],"field_2":"c"})"},
      {"escapes.json", R"({"field_2":"\u00e9\ud83d\ude00\n\u0000","field_4":["\/\\"]})"},
      {"numbers.json", R"({"field_3":[0,-0,4294967295,1e2,18446744073709551616],"field_1":-1})"},
  };
  // Lines are written by their string length, so zero_after_value.json keeps all 29 bytes: 13 of
  // the first object, the zero byte, and 15 of the second object.
  for (const auto& [name, line] : kLines) {
    if (!WriteBytes(folder / name, line)) return false;
  }
  return WriteBytes(folder / "empty_object.json", "{}");
}

// Writes every seed into the corpus folders; false when one was not written.
bool WriteSeeds(const std::filesystem::path& corpus) {
  // The folders must exist before any seed is written, since opening a file does not create them.
  // Existing ones are accepted; a failure throws and ends up in main's handler.
  for (const char* target : {"db_file_fuzz", "snapshot_fuzz", "field_fuzz", "entity_json_fuzz"}) {
    std::filesystem::create_directories(corpus / target);
  }
  const std::vector<std::string> snapshots = Snapshots();
  // The chain stops at the first failure, so when no snapshots could be made, no database, field
  // or JSON seeds are written either.
  return WriteSnapshotSeeds(corpus / "snapshot_fuzz", snapshots) &&
         WriteDatabaseSeeds(corpus / "db_file_fuzz", snapshots) &&
         WriteFieldSeeds(corpus / "field_fuzz") && WriteJsonSeeds(corpus / "entity_json_fuzz");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  // Stays false when WriteSeeds throws, so an exception also ends in the general message and exit
  // code 1; wrong usage returns 2.
  bool written = false;
  try {
    written = WriteSeeds(argv[1]);
  } catch (const std::exception& fault) {
    std::fprintf(stderr, "%s\n", fault.what());
  }
  if (!written) std::fprintf(stderr, "could not write every seed\n");
  return written ? 0 : 1;
}
