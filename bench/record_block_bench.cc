// Record block costs, each a ratio of two workloads timed side by side:
//   - load: 131,072 records of about 180 bytes read from one snapshot-like
//     byte string, as blocks (scan_fields, then copy) against as entities (a
//     new ConcreteEntity each, its six fields deserialized), without hashes
//     and with each field's hashes (given by the scan; by get_hashes);
//   - scan: scan_fields alone over those records, with the hashes against
//     without;
//   - decode: a block into one reused entity against deserialize into it;
//   - hashes: field_hashes of a block against get_hashes of its six fields.
// The load also reports its milliseconds per pass, and decode the
// allocations per decode once warm.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "quill/entities/concrete_entity.h"
#include "side_by_side.h"
#include "store/record_block.h"
#include "tarn/buffer.h"
#include "tarn/coding.h"

// ---- Counting allocator: allocation calls of this binary ----

namespace {
std::atomic<int64_t> g_allocations{0};
}  // namespace

// GCC takes the malloc/free pair inside them for a mismatch once inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  ++g_allocations;
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
void operator delete(void* pointer) noexcept { std::free(pointer); }
void operator delete(void* pointer, size_t) noexcept { std::free(pointer); }
#pragma GCC diagnostic pop

namespace {

namespace Codec = ZOR::Quill::RecordCodec;
using ZOR::Quill::RecordBlockPtr;
using ZOR::Quill::Entities::ConcreteEntity;

constexpr uint32_t kRecords = 131072;

std::string Text(std::mt19937& rng, uint32_t length) {
  std::string text(length, 'a');
  for (char& c : text) c = static_cast<char>('a' + rng() % 26);
  return text;
}

// About 180 bytes encoded: a number, a name, two numbers, two strings, a
// triple of which two positions hold values, and two pairs.
std::unique_ptr<ConcreteEntity> Entity(std::mt19937& rng) {
  auto entity = std::make_unique<ConcreteEntity>();
  if (rng() % 4 == 0) entity->aliases.push_back(rng() % 65535 + 1);
  entity->field<0>().set_value(static_cast<uint32_t>(rng()));
  entity->field<1>().set_value(Text(rng, 12 + rng() % 8));
  entity->field<2>().elements.resize(2);
  for (auto& element : entity->field<2>().elements) element.set_value(static_cast<uint32_t>(rng()));
  entity->field<3>().elements.resize(2);
  for (auto& element : entity->field<3>().elements) element.set_value(Text(rng, 10 + rng() % 8));
  entity->field<4>().elements[0].set_value(Text(rng, 10));
  entity->field<4>().elements[1].set_value(Text(rng, 8));
  entity->field<5>().elements.resize(2);
  for (auto& pair : entity->field<5>().elements) {
    pair.elements[0].set_value(Text(rng, 8));
    pair.elements[1].set_value(Text(rng, 6));
  }
  return entity;
}

// The records back to back, as a snapshot holds them after its header.
struct Snapshot {
  std::vector<uint8_t> bytes;
  std::vector<RecordBlockPtr> blocks;
};

const Snapshot& Records() {
  static const Snapshot snapshot = [] {
    Snapshot made;
    std::mt19937 rng(7);
    for (uint32_t id = 1; id <= kRecords; ++id) {
      RecordBlockPtr block = Codec::encode(id, *Entity(rng));
      made.bytes.insert(made.bytes.end(), block->bytes(), block->bytes() + block->size());
      made.blocks.push_back(std::move(block));
    }
    return made;
  }();
  return snapshot;
}

uint32_t Number(const uint8_t* at) { return Tarn::Coding::DecodeFixed32(at); }

// Each record as a checked block with its hashes, as the loader keeps them.
void LoadBlocks(const std::vector<uint8_t>& bytes, std::vector<RecordBlockPtr>& out,
                Codec::FieldHashes* hashes) {
  const uint8_t* at = bytes.data();
  const uint8_t* end = at + bytes.size();
  while (at < end) {
    const size_t header = 8 + size_t{Number(at + 4)} * 4;
    bool canonical = false;
    const size_t fields = Codec::scan_fields(at + header, end - at - header, canonical, hashes);
    if (fields == 0 || !canonical) std::abort();
    out.push_back(Codec::copy(at, static_cast<uint32_t>(header + fields)));
    at += header + fields;
  }
}

// Each record as a new entity, its fields deserialized and, if `hash`, hashed.
void LoadEntities(const std::vector<uint8_t>& bytes,
                  std::vector<std::unique_ptr<ConcreteEntity>>& out, bool hash) {
  Tarn::Collections::StreamBuffer in(bytes.data(), bytes.size());
  uint8_t number[4];
  while (in.Remaining() != 0) {
    auto entity = std::make_unique<ConcreteEntity>();
    in.Read(number, 4);
    in.Read(number, 4);
    entity->aliases.resize(Number(number));
    for (uint32_t& alias : entity->aliases) {
      in.Read(number, 4);
      alias = Number(number);
    }
    for (auto& field : entity->fields) {
      if (!field->deserialize(in)) std::abort();
      if (hash) benchmark::DoNotOptimize(field->get_hashes());
    }
    out.push_back(std::move(entity));
  }
}

// Arg 1: with each field's hashes; 0: without.
void BM_Load(benchmark::State& state) {
  const Snapshot& snapshot = Records();
  const bool hash = state.range(0) != 0;
  QuillBench::SideBySide side;
  Codec::FieldHashes hashes;
  for (auto _ : state) {
    std::vector<RecordBlockPtr> blocks;
    std::vector<std::unique_ptr<ConcreteEntity>> entities;
    blocks.reserve(kRecords);
    entities.reserve(kRecords);
    side.time(0, 1, [&] { LoadBlocks(snapshot.bytes, blocks, hash ? &hashes : nullptr); });
    side.time(1, 1, [&] { LoadEntities(snapshot.bytes, entities, hash); });
    side.finish_iteration(state);
  }
  side.report(state, "blocks", "entities");
  state.counters["blocks_ms"] = side.nanoseconds_per_operation(0) / 1e6;
  state.counters["record_bytes"] = static_cast<double>(snapshot.bytes.size()) / kRecords;
}

// The scan alone over every record, with and without the hashes.
size_t ScanAll(const std::vector<uint8_t>& bytes, Codec::FieldHashes* hashes) {
  const uint8_t* at = bytes.data();
  const uint8_t* end = at + bytes.size();
  size_t records = 0;
  while (at < end) {
    const size_t header = 8 + size_t{Number(at + 4)} * 4;
    bool canonical = false;
    const size_t fields = Codec::scan_fields(at + header, end - at - header, canonical, hashes);
    if (fields == 0 || !canonical) std::abort();
    at += header + fields;
    ++records;
  }
  return records;
}

void BM_Scan(benchmark::State& state) {
  const Snapshot& snapshot = Records();
  QuillBench::SideBySide side;
  Codec::FieldHashes hashes;
  for (auto _ : state) {
    side.time(0, kRecords, [&] { benchmark::DoNotOptimize(ScanAll(snapshot.bytes, &hashes)); });
    side.time(1, kRecords, [&] { benchmark::DoNotOptimize(ScanAll(snapshot.bytes, nullptr)); });
    side.finish_iteration(state);
  }
  side.report(state, "hashed", "unhashed");
}

void BM_Decode(benchmark::State& state) {
  const Snapshot& snapshot = Records();
  QuillBench::SideBySide side;
  ConcreteEntity reused;
  ConcreteEntity read;
  for (const auto& block : snapshot.blocks) Codec::decode(*block, reused);  // warm
  const int64_t before = g_allocations.load();
  for (const auto& block : snapshot.blocks) Codec::decode(*block, reused);
  const double allocations = static_cast<double>(g_allocations.load() - before) / kRecords;
  std::vector<std::vector<uint8_t>> fields;
  for (const auto& block : snapshot.blocks) {
    const uint32_t header = 8 + block->alias_count() * 4;
    fields.emplace_back(block->bytes() + header, block->bytes() + block->size());
  }
  constexpr uint32_t kBatch = 4096;
  uint32_t next = 0;
  for (auto _ : state) {
    const uint32_t first = next;
    next = (next + kBatch) % kRecords;
    side.time(0, kBatch, [&] {
      for (uint32_t i = first; i < first + kBatch; ++i) Codec::decode(*snapshot.blocks[i], reused);
    });
    side.time(1, kBatch, [&] {
      for (uint32_t i = first; i < first + kBatch; ++i) {
        Tarn::Collections::StreamBuffer in(fields[i].data(), fields[i].size());
        for (auto& field : read.fields) {
          field->deserialize(in);
        }
        // deserialize appends to lists, so they start empty each time.
        read.field<2>().elements.clear();
        read.field<3>().elements.clear();
        read.field<5>().elements.clear();
      }
    });
    side.finish_iteration(state);
  }
  side.report(state, "decode", "deserialize");
  state.counters["decode_allocations"] = allocations;
}

void BM_Hashes(benchmark::State& state) {
  const Snapshot& snapshot = Records();
  QuillBench::SideBySide side;
  ConcreteEntity entity;
  Codec::FieldHashes hashes;
  constexpr uint32_t kBatch = 4096;
  std::vector<std::unique_ptr<ConcreteEntity>> entities;
  for (uint32_t i = 0; i < kBatch; ++i) {
    entities.push_back(std::make_unique<ConcreteEntity>());
    Codec::decode(*snapshot.blocks[i], *entities.back());
  }
  for (auto _ : state) {
    side.time(0, kBatch, [&] {
      for (uint32_t i = 0; i < kBatch; ++i) Codec::field_hashes(*snapshot.blocks[i], hashes);
      benchmark::DoNotOptimize(hashes);
    });
    side.time(1, kBatch, [&] {
      for (uint32_t i = 0; i < kBatch; ++i) {
        for (const auto& field : entities[i]->fields) benchmark::DoNotOptimize(field->get_hashes());
      }
    });
    side.finish_iteration(state);
  }
  side.report(state, "field_hashes", "get_hashes");
}

}  // namespace

BENCHMARK(BM_Load)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scan)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)->UseManualTime();
BENCHMARK(BM_Hashes)->UseManualTime();

BENCHMARK_MAIN();
