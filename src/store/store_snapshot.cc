// The store's snapshot: the byte string that carries a store across a
// restart (layout: doc/snapshot-format.md). Little-endian 32-bit numbers:
//
//   entity_type, entity_version, max_ids, field_count, last_id,
//   F, F free IDs (front to back), R, then R records in age_list order:
//   ID, A, A aliases, then fields 0..field_count-1 in their own encodings.
//
// The reader accepts only what the writer can produce: the configuration of
// the module's entity class, last_id and every ID within 1..max_ids, and no
// ID twice among all record IDs and aliases. Every count is checked against
// the bytes that remain before anything is sized by it.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "quill/entities/concrete_entity.h"
#include "quill/fields/fnv1a.h"
#include "quill/log.h"
#include "store/entity_store.h"
#include "store/first_partners.h"
#include "tarn/buffer.h"
#include "tarn/coding.h"

namespace ZOR::Quill {

namespace {

using Tarn::Collections::Buffer;
using Tarn::Collections::StreamBuffer;

constexpr uint32_t kNumberSize = 4;
// The smallest encoding of any field: its presence byte or count.
constexpr uint32_t kMinFieldSize = 1;
// The smallest encoding of a value that has a hash: its presence byte and
// the number, or the string's length.
constexpr uint32_t kMinHashedSize = 1 + kNumberSize;

bool append_number(Buffer& out, uint32_t value) {
  uint8_t bytes[kNumberSize];
  Tarn::Coding::EncodeFixed32(bytes, value);
  return out.PushBuffer(bytes, kNumberSize) != Buffer::kFailed;
}

bool read_number(StreamBuffer& in, uint32_t& value) {
  uint8_t bytes[kNumberSize];
  if (!in.Read(bytes, kNumberSize)) return false;
  value = Tarn::Coding::DecodeFixed32(bytes);
  return true;
}

// Whether `count` items of at least `item_size` bytes each can still follow.
bool count_fits(const StreamBuffer& in, uint32_t count, uint64_t item_size) {
  return uint64_t{count} <= in.Remaining() / item_size;
}

using Entities::ConcreteEntity;

// Makes room for `size` more bytes in `out` at once, so that the appends
// that follow do not grow it step by step. A size beyond what `out` may hold
// makes no room: the appends then fail as they would have.
void make_room(Buffer& out, uint64_t size) {
  const uint32_t length = out.Length();
  if (size > out.MaxSize() - uint64_t{length}) return;
  if (out.AllocateBuffer(static_cast<uint32_t>(size)) != nullptr) out.Truncate(length);
}

bool read_fields(StreamBuffer& in, IEntity& entity, uint32_t field_count) {
  for (uint32_t i = 0; i < field_count; ++i) {
    if (!entity.fields[i]->deserialize(in)) {
      QUILL_LOG(kLogRefused, "field not deserialized", i);
      return false;
    }
  }
  return true;
}

}  // namespace

// The writer walks age_list for the records and writes the size of records
// as their count, and the reader rebuilds id_map from the alias lists: a
// store whose own counts disagree would write a snapshot that does not
// decode, or decodes into another store, so it is not written.
bool EntityStore::counts_agree() const {
  uint64_t ids = 0;
  uint64_t aged = 0;
  for (uint32_t id : age_list()) {
    ++aged;
    const RecordBlock* block = record(id);
    if (block == nullptr) {
      QUILL_LOG(kLogRefused, "age list names no record", id);
      return false;
    }
    ids += 1 + block->alias_count();
  }
  if (aged != table_.record_count()) {
    QUILL_LOG(kLogRefused, "store holds records outside its age list", 0,
              {table_.record_count(), aged});
    return false;
  }
  if (ids != table_.mapped()) {
    QUILL_LOG(kLogRefused, "store ID map disagrees with its records", 0, {table_.mapped(), ids});
    return false;
  }
  return true;
}

// A record's block holds it exactly as the snapshot encodes it.
uint64_t EntityStore::snapshot_size() const {
  return empty_snapshot_size() + free_id_bytes(free_ids_.size()) + table_.record_bytes();
}

uint64_t EntityStore::free_id_bytes(uint64_t count) { return count * kNumberSize; }

// The header numbers, the free count and the record count.
uint64_t EntityStore::empty_snapshot_size() {
  constexpr uint64_t kHeaderNumbers = 5;
  return (kHeaderNumbers + 2) * kNumberSize;
}

// Each record evicted releases its ID and aliases to free_ids, which costs
// fewer bytes than its block frees. With no record left, free_ids is not
// needed either: no ID is in use, so counting finds every one.
void EntityStore::evict_to_fit() {
  if (snapshot_size() <= byte_limit_) return;
  const uint64_t before = snapshot_size();
  uint32_t evicted = 0;
  while (snapshot_size() > byte_limit_ && record_count() != 0) {
    free_ids_.push_back(evict_oldest());
    ++evicted;
  }
  if (snapshot_size() > byte_limit_) free_ids_ = IdQueue();
  QUILL_LOG(kLogData, "loaded store too large for its file: least recent records evicted", evicted,
            {before, snapshot_size()});
}

bool EntityStore::serialize(Buffer& out, uint32_t spare) const {
  if (!counts_agree()) return false;
  make_room(out, snapshot_size() + spare);
  const uint32_t header[] = {entity_type_, entity_version_, max_ids_, field_count_, last_id_};
  for (uint32_t number : header) {
    if (!append_number(out, number)) {
      QUILL_LOG(kLogRefused, "snapshot header not appended");
      return false;
    }
  }
  if (!append_number(out, static_cast<uint32_t>(free_ids_.size()))) {
    QUILL_LOG(kLogRefused, "free count not appended");
    return false;
  }
  for (uint32_t id : free_ids_) {
    if (!append_number(out, id)) {
      QUILL_LOG(kLogRefused, "free ID not appended");
      return false;
    }
  }
  if (!append_number(out, record_count())) {
    QUILL_LOG(kLogRefused, "record count not appended");
    return false;
  }
  for (uint32_t id : age_list()) {
    const RecordBlock& block = *record(id);  // counts_agree found it
    if (out.PushBuffer(block.bytes(), block.size()) == Buffer::kFailed) {
      QUILL_LOG(kLogRefused, "record not appended", id);
      return false;
    }
  }
  return true;
}

// The reading steps after the header, as a local class so that they share
// the store's access to its own members.
// Reads a snapshot into a store that holds nothing yet. Record IDs and
// aliases enter the ID map as they are read; the records read whole are
// filed at the end, each field's index in one pass.
class EntityStore::SnapshotReader {
 public:
  SnapshotReader(EntityStore& store, StreamBuffer& in) : store_(store), in_(in) {}

  bool read() { return header() && free_ids() && records(); }

 private:
  bool valid_id(uint32_t id) const { return id != 0 && id <= store_.max_ids_; }

  // Maps `id` to `owner` unless it is already in use. The table grows with
  // the IDs read, so that its size follows them rather than max_ids.
  // REQUIRES: valid_id(id).
  bool claim(uint32_t id, uint32_t owner) {
    if (store_.table_.knows(id)) return false;
    store_.table_.reserve(id, store_.max_ids_);
    store_.table_.map(id, owner);
    return true;
  }

  bool header() {
    if (!read_number(in_, store_.entity_type_)) {
      QUILL_LOG(kLogRefused, "short snapshot: entity type");
      return false;
    }
    const std::unique_ptr<IEntity> prototype = make_entity(store_.entity_type_);
    if (prototype == nullptr) {
      QUILL_LOG(kLogRefused, "snapshot of an unknown entity type", store_.entity_type_);
      return false;
    }
    if (!configuration(*prototype) || !store_.check_field_sets(*prototype)) return false;
    store_.create_field_index_entries(prototype->get_indexed_fields());
    if (!read_number(in_, store_.last_id_)) {
      QUILL_LOG(kLogRefused, "short snapshot: last ID");
      return false;
    }
    if (store_.last_id_ > store_.max_ids_) {
      QUILL_LOG(kLogRefused, "snapshot last ID beyond largest ID", store_.last_id_);
      return false;
    }
    return true;
  }

  // Version, largest ID and field count, each equal to the prototype's.
  bool configuration(const IEntity& prototype) {
    if (!read_number(in_, store_.entity_version_)) {
      QUILL_LOG(kLogRefused, "short snapshot: version");
      return false;
    }
    if (store_.entity_version_ != prototype.get_version()) {
      QUILL_LOG(kLogRefused, "snapshot version differs", store_.entity_version_);
      return false;
    }
    if (!read_number(in_, store_.max_ids_)) {
      QUILL_LOG(kLogRefused, "short snapshot: largest ID");
      return false;
    }
    if (store_.max_ids_ != prototype.get_max_ids()) {
      QUILL_LOG(kLogRefused, "snapshot largest ID differs", store_.max_ids_);
      return false;
    }
    if (!read_number(in_, store_.field_count_)) {
      QUILL_LOG(kLogRefused, "short snapshot: field count");
      return false;
    }
    if (store_.field_count_ != prototype.fields.size()) {
      QUILL_LOG(kLogRefused, "snapshot field count differs", store_.field_count_);
      return false;
    }
    return true;
  }

  bool free_ids() {
    uint32_t count = 0;
    if (!read_number(in_, count)) {
      QUILL_LOG(kLogRefused, "short snapshot: free count");
      return false;
    }
    if (!count_fits(in_, count, kNumberSize)) {
      QUILL_LOG(kLogRefused, "short snapshot: free IDs", count);
      return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t id = 0;
      if (!read_number(in_, id)) {
        QUILL_LOG(kLogRefused, "short snapshot: free ID", i);
        return false;
      }
      if (!valid_id(id)) {
        QUILL_LOG(kLogRefused, "snapshot free ID out of range", id);
        return false;
      }
      store_.free_ids_.push_back(id);
    }
    return true;
  }

  // One hash of one record, to be filed.
  struct Filing {
    uint64_t hash;
    uint32_t id;
    WalkKeys keys;  // of record `id`
  };
  // The filings of one indexed field.
  struct FieldFilings {
    uint32_t field;
    HashIndex* index;
    std::vector<Filing> filings;  // in record order
  };

  // Reads every record, filing each one read whole in the record table at
  // once, while its block is in the cache, and noting its hashes; then files
  // the hashes, in record order, so that each table is sized once and each
  // field index is filled in a single pass. On failure the records before
  // the bad one stay filed.
  bool records() {
    uint32_t count = 0;
    if (!read_number(in_, count)) {
      QUILL_LOG(kLogRefused, "short snapshot: record count");
      return false;
    }
    const uint64_t min_record_size =
        2 * kNumberSize + uint64_t{store_.field_count_} * kMinFieldSize;
    if (!count_fits(in_, count, min_record_size)) {
      QUILL_LOG(kLogRefused, "short snapshot: records", count);
      return false;
    }
    // Record IDs are distinct and within 1..max_ids, so no more records
    // than that can be read whole.
    const uint32_t expected = std::min(count, store_.max_ids_);
    // The records' IDs are distinct: when they run 1..count, as a store's
    // mostly do, the table is sized here once and never grows while loading.
    if (expected != 0) store_.table_.reserve(expected, store_.max_ids_);
    find_indexed_fields(expected);
    bool whole = true;
    for (uint32_t i = 0; i < count && whole; ++i) {
      whole = record();
      if (i == 0 && whole) size_filings_after_first(expected);
    }
    for (FieldFilings& field : indexed_) index_field(field);
    return whole;
  }

  // The numbers at the head of a record (ID, alias count, aliases), read in
  // place from the bytes of `in` that remain; `in` passes over them once
  // the record's fields are known.
  struct Head {
    const uint8_t* at;
    const uint8_t* end;

    uint64_t remaining() const { return static_cast<uint64_t>(end - at); }
    bool take(uint32_t& value) {
      if (remaining() < kNumberSize) return false;
      value = Tarn::Coding::DecodeFixed32(at);
      at += kNumberSize;
      return true;
    }
  };

  // Reads one record. Its ID and aliases enter id_map as they are read, so
  // that one probe both checks an ID for reuse and claims it; a record that
  // fails to read takes them out again.
  bool record() {
    Head head{in_.Current(), in_.Current() + in_.Remaining()};
    uint32_t id = 0;
    if (!head.take(id)) {
      QUILL_LOG(kLogRefused, "short snapshot: record ID");
      return false;
    }
    if (!valid_id(id) || !claim(id, id)) {
      QUILL_LOG(kLogRefused, "snapshot record ID out of range or repeated", id);
      return false;
    }
    read_aliases_.clear();
    RecordBlockPtr block;
    if (aliases(head, id)) block = fields(head, id);
    if (block == nullptr) {
      for (uint32_t alias : read_aliases_) store_.table_.unmap(alias);
      store_.table_.unmap(id);
      return false;
    }
    const WalkKeys keys = store_.walk_keys_of(hashes_, *block);
    note_hashes(id, keys, *block);
    store_.table_.file(id, std::move(block));
    return true;
  }

  // Reads the fields of record `id`, which follow its `head` (begun where
  // `in` stands), and gives its block (null when they do not read), with
  // `hashes` set to theirs. A canonical encoding is copied as it is; any
  // other is written as the store would write it, straight from its bytes.
  // Fields that do not read are read by the field classes, whose refusals
  // say where they broke.
  RecordBlockPtr fields(const Head& head, uint32_t id) {
    const uint8_t* start = in_.Current();
    const auto head_size = static_cast<uint64_t>(head.at - start);
    bool canonical = false;
    RecordCodec::FieldStarts starts;
    const size_t length =
        RecordCodec::scan_fields(head.at, head.remaining(), canonical, &hashes_, &starts);
    if (length != 0) {
      in_.Skip(head_size + length);
      if (canonical) {
        return RecordCodec::copy(start, static_cast<uint32_t>(head_size + length),
                                 static_cast<uint32_t>(head_size), starts);
      }
      return RecordCodec::canonical_copy(start, static_cast<uint32_t>(head_size));
    }
    in_.Skip(head_size);
    ConcreteEntity entity;  // fresh: the field readers keep what they do not read
    if (!read_fields(in_, entity, store_.field_count_)) return nullptr;
    entity.aliases = read_aliases_;
    RecordBlockPtr block = RecordCodec::encode(id, entity);
    RecordCodec::field_hashes(*block, hashes_);
    return block;
  }

  // Each alias of record `id` must be a valid ID that no record read so far
  // uses and that is neither `id` nor an earlier alias of it. Every alias
  // kept in read_aliases has been claimed in id_map for `id`.
  bool aliases(Head& head, uint32_t id) {
    uint32_t count = 0;
    if (!head.take(count)) {
      QUILL_LOG(kLogRefused, "short snapshot: alias count", id);
      return false;
    }
    if (uint64_t{count} > head.remaining() / kNumberSize) {
      QUILL_LOG(kLogRefused, "short snapshot: aliases", id, {count});
      return false;
    }
    read_aliases_.reserve(count);
    for (uint32_t position = 0; position < count; ++position) {
      uint32_t alias = 0;
      if (!head.take(alias)) {
        QUILL_LOG(kLogRefused, "short snapshot: alias", position);
        return false;
      }
      if (!valid_id(alias) || !claim(alias, id)) {
        QUILL_LOG(kLogRefused, "snapshot alias out of range or repeated", alias, {position});
        return false;
      }
      read_aliases_.push_back(alias);
    }
    return true;
  }

  // One (field, index) pair per indexed field, in no particular order.
  // Each field's filings are sized for one hash per record of `count`,
  // which the caller has bounded by the bytes that remain.
  void find_indexed_fields(uint32_t count) {
    for (auto& [field, index] : store_.field_index_) {
      if (field >= store_.field_count_) continue;
      indexed_.push_back(FieldFilings{field, &index, {}});
      indexed_.back().filings.reserve(count);
    }
  }

  // Sizes each field's filings for `count` records that each file as many
  // of its hashes as the first record did (up to kHashesGuessed), so that
  // the filings do not grow as they are noted; in all, never for more
  // hashes than the bytes that remain can encode.
  void size_filings_after_first(uint32_t count) {
    constexpr uint64_t kHashesGuessed = 4;
    uint64_t left = in_.Remaining() / kMinHashedSize;
    for (FieldFilings& field : indexed_) {
      const uint64_t each = std::clamp<uint64_t>(hashes_[field.field].size(), 1, kHashesGuessed);
      const uint64_t wanted = uint64_t{count} * each;
      const uint64_t held = field.filings.size();
      const uint64_t more = wanted > held ? std::min(wanted - held, left) : 0;
      if (held + more > field.filings.capacity()) {
        field.filings.reserve(static_cast<size_t>(held + more));
      }
      left -= more;
    }
  }

  // Notes the hashes of record `id`, as `hashes` holds them, for filing
  // with its `keys` (on the pair field's lists, with its partner digest
  // there, read from its `block`).
  void note_hashes(uint32_t id, const WalkKeys& keys, const RecordBlock& block) {
    for (FieldFilings& field : indexed_) {
      const HashList& hashes = hashes_[field.field];
      if (field.field == store_.pair_field_ && !hashes.empty()) {
        note_partners(block, hashes);
        for (uint64_t hash : hashes) {
          field.filings.push_back(Filing{hash, id, EntityStore::with_partner(keys, partner(hash))});
        }
        continue;
      }
      const WalkKeys filed = store_.list_keys(field.field, keys);
      for (uint64_t hash : hashes) field.filings.push_back(Filing{hash, id, filed});
    }
  }

  // Notes, for each pair of `block` that holds both positions, the hash of
  // its position 1 and the digest of its position 0, from `hashes`, the
  // field's hashes (one per position held, pair by pair), so that no value
  // is hashed again. When they do not match the pairs (a list with repeats
  // files each hash once), the values of the block are hashed. A list too
  // long to walk for each hash is then put in a table.
  void note_partners(const RecordBlock& block, const HashList& hashes) {
    first_partners_.reset();
    if (!partners_from_hashes(block, hashes)) partners_from_values(block);
    if (uint64_t{partners_.size()} * hashes.size() <= kWalkedPartnerPairs) return;
    first_partners_.emplace(partners_.size());
    for (const auto& [second, digest] : partners_) first_partners_->note(second, digest);
  }
  bool partners_from_hashes(const RecordBlock& block, const HashList& hashes) {
    partners_.clear();
    RecordCodec::PairReader reader(block);
    RecordCodec::PairValues pair;
    size_t next = 0;
    while (reader.next(pair)) {
      const auto held = static_cast<size_t>(std::popcount(pair.held));
      if (next + held > hashes.size()) return false;
      if (pair.held == 3) {
        partners_.emplace_back(hashes[next + 1], WalkKeys::digest_of_hash(hashes[next]));
      }
      next += held;
    }
    return next == hashes.size();
  }
  void partners_from_values(const RecordBlock& block) {
    partners_.clear();
    RecordCodec::PairReader reader(block);
    RecordCodec::PairValues pair;
    while (reader.next(pair)) {
      if (pair.held != 3) continue;
      const std::string_view first = pair.value[0];
      const std::string_view second = pair.value[1];
      partners_.emplace_back(
          Fields::fnv1a_64(second.data(), second.size()) + 1,
          WalkKeys::digest_of_hash(Fields::fnv1a_64(first.data(), first.size())));
    }
  }
  // The partner digest on the list of `hash`, as EntityStore::partner_digest.
  uint16_t partner(uint64_t hash) const {
    if (first_partners_) return first_partners_->of(hash);
    for (const auto& [second, digest] : partners_) {
      if (second == hash) return digest;
    }
    return 0;
  }

  // Files the noted hashes of one field in their order, with the slots of a
  // hash a few filings ahead (the line of its home and the next, where its
  // probe run may go on) already on their way into the cache.
  static void index_field(FieldFilings& field) {
    HashIndex& index = *field.index;
    index.reserve(index.size() + field.filings.size());
    const std::vector<Filing>& filings = field.filings;
    index.append_all_loaded(filings.data(), filings.data() + filings.size());
    index.finish_loading();
  }

  EntityStore& store_;
  StreamBuffer& in_;
  std::vector<FieldFilings> indexed_;
  RecordCodec::FieldHashes hashes_;  // by field, of the record being read
  // note_partners: (hash of position 1, digest of position 0) by pair.
  std::vector<std::pair<uint64_t, uint16_t>> partners_;
  // The same by hash, for a list too long to walk once for each hash.
  std::optional<FirstPartners> first_partners_;
  std::vector<uint32_t> read_aliases_;  // of the record being read
};

bool EntityStore::deserialize(StreamBuffer& in) {
  if (!SnapshotReader(*this, in).read()) return false;
  evict_to_fit();
  return true;
}

}  // namespace ZOR::Quill
