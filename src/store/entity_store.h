// EntityStore: every known entity of one entity type, each kept as a record
// under a 32-bit ID (one block holding its encoding, store/record_block.h), with the aliases of
// records merged into others, an index from field value hashes to record IDs, and a recency order
// that decides which record is evicted when the store is full.
//
// Invariants, true between operations:
//   1. records and age_list hold the same IDs, each once (both are views of
//      one RecordTable).
//   2. For every record r: id_map maps r to r and every alias of r's entity
//      to r.
//   3. For every record r, every indexed field i below field_count and every
//      hash h of that field: r stands exactly once in field_index[i][h].
//   4. No ID list in field_index is empty.
//   5. Every ID in field_index names a record.
//   6. records never holds more than max_ids entries; IDs lie in 1..max_ids.
//   7. Once configured or loaded, field_index has an entry for every index of
//      the entity type's indexed set.
//   8. Every ID on a list of field_index carries the WalkKeys of its record's
//      entity (walk_keys over all fields; on a list of the tuple field the
//      digests of its triple too, on a list of the pair field its partner
//      digest on that list), or zero keys.
//   9. A list's UniformValue that holds is true of the record of every ID on
//      it: filing keeps it only for a record that holds its value, and
//      store_record drops it from the lists an earlier record leaves its
//      entries on.
//  10. snapshot_size() is the length of what serialize writes, and is at most
//      byte_limit() after every resolution and every load (store_record files
//      what it is given without looking at the limit).
//
// Capacity: the store is full when it holds max_ids records, or when its
// snapshot would pass byte_limit(), by default the largest value the
// database file holds, so that every store saves. A resolution whose result
// would take the snapshot past the limit first evicts the least recent
// records (never the record it files nor those it absorbs), releasing their
// IDs and aliases to free_ids; a result that cannot fit even with every
// other record evicted is refused (a level-3 entry) and nothing changes. A
// loaded snapshot that would not fit when written again is cut down the same
// way, least recent records first, with one level-3 entry.
//
// Running out of memory: every operation that changes the store
// (get_id_for_entity, store_record, evict_oldest, unindex_record) is all or
// nothing, by preparing first and committing without allocating. While the
// store stays as it was, the operation obtains everything it will need: the
// hashes of every entity it files or unfiles; slots in the record table for
// every ID it files; room in the hash tables, in the free-ID queue and in
// every ID list it will move an ID to the back of; and the block of the
// result. The commit then only writes slots, relinks the recency order,
// edits lists in place, erases and frees, none of which allocates.
// A failed allocation throws before the commit and leaves the store as it
// was. A resolution reserves its new ID while it prepares: allocate_id then
// only designates the record it would evict (the commit evicts it), and its
// pops of free_ids and its step of last_id are taken back if the preparation
// fails. Entities handed in by a caller are read, never changed, except the
// ones get_entity_for_id and merge_entities fill: those may be left part
// filled when they return false.
//
// Thread-safety: none of its own. The store never takes mutex() itself: its
// caller holds it around every call, except merge_entities, which reads only
// the configuration numbers, and configure/deserialize, which run before the
// store is shared.
#ifndef QUILL_STORE_ENTITY_STORE_H_
#define QUILL_STORE_ENTITY_STORE_H_

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "quill/insight.h"
#include "quill/iquill.h"
#include "store/hash_index.h"
#include "store/id_list.h"
#include "store/id_queue.h"
#include "store/record_block.h"
#include "store/record_table.h"
#include "store/walk_keys.h"
#include "tarn/thread_annotations.h"
#include "tarn/threading.h"

namespace Tarn::Collections {
class Buffer;
class StreamBuffer;
}  // namespace Tarn::Collections

namespace ZOR::Quill {

using IEntity = ::ZOR::Comm::Interfaces::IQuill::IEntity;
using IField = ::ZOR::Comm::Interfaces::IQuill::IField;
using FieldSet = ::ZOR::Comm::Interfaces::IQuill::FieldSet;
using HashList = ::ZOR::Comm::Interfaces::IQuill::HashList;
using Entities::ConcreteEntity;

// The store's own mutex: created with the store, destroyed with it, and moved
// along when the store moves.
class TARN_CAPABILITY("mutex") StoreMutex {
 public:
  StoreMutex();
  ~StoreMutex();
  StoreMutex(StoreMutex&& other) noexcept;
  StoreMutex& operator=(StoreMutex&& other) noexcept;
  StoreMutex(const StoreMutex&) = delete;
  StoreMutex& operator=(const StoreMutex&) = delete;

  Tarn::OS::Threading::MutexHandle handle() const { return handle_; }

 private:
  Tarn::OS::Threading::MutexHandle handle_;
};

class EntityStore {
 public:
  using FieldIndex = std::unordered_map<uint32_t, HashIndex>;

  explicit EntityStore(bool host_flag);
  ~EntityStore();
  // A store moved from may only be destroyed or assigned to.
  EntityStore(EntityStore&&) noexcept;
  EntityStore& operator=(EntityStore&&) noexcept;
  EntityStore(const EntityStore&) = delete;
  EntityStore& operator=(const EntityStore&) = delete;

  // A fresh, empty entity of `type`, or null when the type is unknown (only
  // type 0 is known). Caller owns the result.
  static std::unique_ptr<IEntity> make_entity(uint32_t type);

  // Takes the configuration numbers from `prototype` and checks its field
  // sets; false (with a log entry) when they are unfit.
  bool configure(const IEntity& prototype);

  // What resolving an entity needs of the entity alone: whether it fits the
  // store, and the hashes of its indexed fields. prepare works it out
  // without the store's mutex, so that a caller can do so before taking it.
  class PreparedEntity {
   public:
    // Entities with more fields are hashed under the mutex after all.
    static constexpr uint32_t kMaxFields = 16;

   private:
    friend class EntityStore;
    bool fits_ = false;
    bool hashed_ = false;  // hashes_ holds the hashes of every indexed field
    HashList hashes_;      // those of field i at [starts_[i], starts_[i + 1])
    std::array<uint32_t, kMaxFields + 1> starts_{};
  };

  // Checks that `entity` fits the store (false, with the log entry that
  // get_id_for_entity writes, when it does not) and hashes its indexed
  // fields into `prepared`. Reads only the entity and the configuration
  // numbers, so it needs no lock. Throws std::bad_alloc.
  bool prepare(const IEntity& entity, PreparedEntity& prepared) const;

  // Resolves `entity` to the ID of the record it describes, creating,
  // updating and merging records as needed. On true `id` holds the record's
  // ID; on false it is 0 when no field was both set and indexed, and
  // untouched when the entity does not fit the store. `entity` is not changed.
  bool get_id_for_entity(const IEntity& entity, uint32_t& id, const FieldSet& fields_to_reset)
      TARN_REQUIRES(mutex_);
  // The same for an entity that prepare made `prepared` from (false at once
  // when it did not fit), unchanged since.
  bool get_id_for_entity(const IEntity& entity, const PreparedEntity& prepared, uint32_t& id,
                         const FieldSet& fields_to_reset) TARN_REQUIRES(mutex_);

  // What a resolution reports besides its ID (quill/insight.h).
  using Insight = ::ZOR::Comm::Interfaces::IQuillInsight;
  using Outcome = Insight::Outcome;
  using Trace = Insight::Trace;
  // get_id_for_entity, also writing into `outcome` what it decided (reset
  // first). Throws std::bad_alloc before it changes anything.
  bool resolve_with_outcome(const IEntity& entity, const PreparedEntity& prepared, uint32_t& id,
                            const FieldSet& fields_to_reset, Outcome& outcome)
      TARN_REQUIRES(mutex_);
  // The ID and outcome get_id_for_entity would give now, and with `trace`
  // the walk that decides them, changing nothing: no record, index entry,
  // recency, free ID or last_id, and so no byte of the snapshot. (Like any
  // walk, it may note a list's proof, a fact about the list that the walks
  // after it share.) A new record's ID is the one allocate_id would give.
  // Refuses, and logs, what get_id_for_entity would.
  bool find(const IEntity& entity, const PreparedEntity& prepared, uint32_t& id,
            const FieldSet& fields_to_reset, Outcome& outcome, Trace* trace) TARN_REQUIRES(mutex_);

  // Fills `entity` with the record that `id` names, directly or as an alias,
  // and rewrites `id` to the record's own ID. False (with a log entry, nothing
  // changed) when the entity does not fit or the ID is unknown. Running out
  // of memory while filling throws, leaving `id` as it was and `entity`
  // possibly part filled.
  bool get_entity_for_id(uint32_t& id, IEntity& entity) const TARN_REQUIRES(mutex_);

  uint32_t get_entity_count() const TARN_REQUIRES(mutex_) { return record_count(); }

  // Merges `b` into `a` by the rules resolution applies to a matched record.
  // Reads only the configuration numbers, so it needs no lock.
  bool merge_entities(IEntity& a, const IEntity& b) const;

  // Snapshot encoding of the whole store; defined with the snapshot code.
  // False (logged, `out` untouched) when the store's counts disagree: records
  // vs age_list, or id_map vs the records' IDs and aliases. `out` is grown at
  // once to hold the snapshot and `spare` bytes more, when the store's records
  // are of the module's own class, whose encoded sizes it knows.
  bool serialize(Tarn::Collections::Buffer& out, uint32_t spare = 0) const TARN_REQUIRES(mutex_);
  // REQUIRES: a freshly constructed store.
  bool deserialize(Tarn::Collections::StreamBuffer& in);
  // The length of the snapshot serialize would write, kept as records change.
  uint64_t snapshot_size() const;
  // The largest snapshot the store grows to (see Capacity above). Set it
  // before the store is loaded or used; a lower one than the file's makes
  // small stores for tests, and tools that show a file as it is lift it.
  void set_byte_limit(uint64_t limit) { byte_limit_ = limit; }
  uint64_t byte_limit() const { return byte_limit_; }

  // Operations on the records.
  //
  // An ID for a new record, never one in use (known to id_map): a full store
  // evicts its least recent record and gives its ID; otherwise the front of
  // free_ids, dropping IDs taken again since their release; otherwise
  // counting on from last_id (wrapping from max_ids to 1) past IDs in use;
  // with every ID in use, the least recent record is evicted. 0 only when
  // max_ids is 0.
  uint32_t allocate_id();
  // Erases the least recent record, releasing its aliases to free_ids, and
  // gives its ID (0 with no record). While a resolution prepares, it only
  // designates that record for the resolution's commit to evict.
  uint32_t evict_oldest();
  // Files `entity` as record `id`, replacing an earlier record of that ID;
  // the record becomes the most recent. The index entries of an earlier
  // record stay unless unindex_record removed them.
  // REQUIRES: id in 1..max_ids; entity is of the module's entity type, with
  // its field classes.
  void store_record(std::unique_ptr<IEntity> entity, uint32_t id);
  void unindex_record(const IEntity& entity, uint32_t id);
  void copy_entity(IEntity& destination, const IEntity& source) const;
  uint32_t record_count() const { return static_cast<uint32_t>(table_.record_count()); }

  // Read access for the snapshot writer, tests and the invariant checker.
  bool host_flag() const { return host_flag_; }
  Tarn::OS::Threading::MutexHandle mutex() const TARN_RETURN_CAPABILITY(mutex_) {
    return mutex_.handle();
  }
  const IdQueue& free_ids() const { return free_ids_; }
  IdMapView id_map() const { return IdMapView(table_); }
  const FieldIndex& field_index() const { return field_index_; }
  AgeView age_list() const { return AgeView(table_); }
  RecordsView records() const { return RecordsView(table_); }
  uint32_t last_id() const { return last_id_; }
  uint32_t entity_type() const { return entity_type_; }
  uint32_t entity_version() const { return entity_version_; }
  uint32_t max_ids() const { return max_ids_; }
  uint32_t field_count() const { return field_count_; }

 private:
  // Reads a snapshot for deserialize.
  class SnapshotReader;
  // Resolution state of one get_id_for_entity call.
  struct Resolution;
  // Takes back a resolution's ID reservation unless it was kept.
  class IdReservation;
  // One index entry to remove: `id` from the list of `hash`.
  struct Unfiling {
    HashIndex* index;
    uint64_t hash;
    uint32_t id;
  };

  // Checks shared by configure and deserialize: compared and indexed sets not
  // empty, their largest index below field_count, indexed within compared.
  bool check_field_sets(const IEntity& prototype) const;
  // Makes the index entries of `indexed` and chooses the key fields.
  void create_field_index_entries(const FieldSet& indexed);
  // The index of field `i`, or null when the field has none.
  HashIndex* index_for(uint32_t i) const { return i < indexes_.size() ? indexes_[i] : nullptr; }
  // The index of field `i`, made when it has none. Throws std::bad_alloc.
  HashIndex& index_made_for(uint32_t i);
  // Whether field `m` is in `set`, by its cached mask (see field_mask).
  bool contains(const FieldSet& set, uint32_t m) const;
  // The first kWalkKeyFields single-valued fields of the store's type.
  void choose_key_fields();
  // The keys of `entity` for its key fields up to `last_field` (the others
  // zero). `hashes`, when given, holds the hashes of each field, or an empty
  // list for a field to be hashed here.
  WalkKeys walk_keys(const IEntity& entity, const std::vector<HashList>* hashes,
                     uint32_t last_field) const;
  // Fills in the zero keys of `keys` whose fields `entity` now holds.
  void refresh_walk_keys(const IEntity& entity, WalkKeys& keys) const;
  // Type, version and field count equal the store's.
  bool fits(const IEntity& entity) const;
  // fits, and holds_records: false with a log entry otherwise.
  bool fits_or_log(const IEntity& entity) const;
  // Whether the store can hold records: its type and field count are those
  // of the module's entity class, which the blocks encode.
  bool holds_records() const;
  // A fresh entity of the store's type with field_count fields, or null.
  std::unique_ptr<IEntity> make_result_entity() const;
  bool is_in_use(uint32_t id) const { return table_.knows(id); }
  // The block of record `id`, or null.
  const RecordBlock* record(uint32_t id) const { return table_.block(id); }
  // Fills `entity` with the record of `block`. REQUIRES: fits(entity).
  void fill_entity(const RecordBlock& block, IEntity& entity) const;
  // `scratch`, made first when null. Throws std::bad_alloc.
  static ConcreteEntity& scratch(std::unique_ptr<ConcreteEntity>& scratch);
  bool counts_agree() const;
  // The bytes a snapshot spends on `count` free IDs, and on a store without
  // records or free IDs.
  static uint64_t free_id_bytes(uint64_t count);
  static uint64_t empty_snapshot_size();
  // Evicts the least recent records of a loaded store until its snapshot
  // fits byte_limit_, with one log entry.
  void evict_to_fit();

  // True when some field 0..last_field compared by both a and b conflicts.
  bool has_conflict(const IEntity& a, const IEntity& b, uint32_t last_field);
  // The same against record `b`, read in place when `module_entity` says
  // `a` is exactly of the module's class, else decoded into candidate_
  // (which then holds it on return).
  bool conflicts_with_record(const IEntity& a, bool module_entity, const RecordBlock& b,
                             uint32_t last_field);
  // The fields 0..last_field that an in-place check of `a`, exactly of the
  // module's class, compares with records: those both compare.
  // REQUIRES: field_count_ <= kMaskedFields.
  uint64_t in_place_fields(const IEntity& a, uint32_t last_field) const;
  // The in-place check of `a` against records in those fields.
  RecordCodec::ConflictCheck in_place_check(const IEntity& a, uint32_t last_field) const;
  // Bit m set for every field m below kMaskedFields in `set`; cached for
  // the operation under way, so only for operations under the store's lock
  // that clear mask_cache_ as they start.
  uint64_t field_mask(const FieldSet& set) const;
  // The same, computed afresh.
  static uint64_t mask_of(const FieldSet& set);
  // Resets the fields of `entity` named in `fields` that hold a value.
  void clear_fields(IEntity& entity, const FieldSet& fields);
  // Field k of `result` takes field k of `source` by update (or by fill),
  // except a kept field of the result that already holds a value.
  // Fields in `skipped` (when given) are left out, as if reset in `source`.
  void take_over_fields(IEntity& result, const IEntity& source, bool fill,
                        const FieldSet* skipped = nullptr) const;
  // The list filed under the first hash of `field` that field_index holds
  // for field number `i`, or null.
  // `held_hash` receives that hash.
  const IdList* first_held_list(uint32_t i, const HashList& hashes, uint64_t& held_hash) const;
  bool qualifies(const IEntity& entity, uint32_t i) const;
  // Fills `hashes` with the hashes of every indexed field of `entity`
  // (empty lists for the others) and prefetches their index slots.
  void gather_hashes(const IEntity& entity, std::vector<HashList>& hashes) const;
  // The same from the hashes of `prepared`, made from `entity`.
  void gather_prepared_hashes(const IEntity& entity, const PreparedEntity& prepared,
                              std::vector<HashList>& hashes) const;
  // Resolution proper, once incoming_hashes_ holds the entity's hashes (and
  // mask_cache_ was cleared for the call).
  bool resolve(const IEntity& entity, uint32_t& id, const FieldSet& fields_to_reset);
  // What resolve_with_outcome and find ask of a resolution besides its ID:
  // set for the call by a ReportScope, null otherwise.
  struct Report {
    Outcome* outcome = nullptr;
    Trace* trace = nullptr;  // null but for a find that explains
    bool dry_run = false;    // stop before the commit: change nothing
  };
  class ReportScope;
  // A find is under way: nothing may change.
  bool dry_run() const { return report_ != nullptr && report_->dry_run; }
  // The facts of a resolution that its outcome states, gathered before its
  // commit.
  struct Decided {
    uint32_t chosen = 0;
    bool matched = false;  // some value was held: the decision walked its list
    uint32_t field = 0;    // the deciding field, when matched
    bool adopted = false;
    const std::vector<uint32_t>* absorbed = nullptr;
    uint32_t evicted = 0;  // the record whose ID the new record takes, or 0
    const std::vector<uint32_t>* evicted_for_room = nullptr;
    const std::vector<uint32_t>* kept_aliases = nullptr;  // the result's, or null as stored
  };
  // Writes report_->outcome from `decided`, and finishes report_->trace.
  void report_outcome(const Decided& decided);
  // Notes in report_->outcome how the store answered the call.
  void report_resolution(const Resolution& r);
  // The dry run's stand-in for prepare_commit: whether the result fits
  // byte_limit_, choosing the evictions for room, without preparing any
  // filing.
  bool fits_byte_limit(Resolution& r);
  // Trace hooks of the walk; each does nothing unless the call explains.
  // A walk over `list`, the list of `hash` of field `field`, begins.
  void trace_walk(Insight::Stage stage, uint32_t field, uint64_t hash);
  // The walk under way visited `id` with verdict `verdict`.
  void trace_visit(uint32_t id, Insight::Verdict verdict, uint32_t field = 0,
                   uint32_t position = 0);
  // The walk under way found that `walker` conflicts with record `id`, whose
  // block is `block`, in fields up to `last_field`.
  void trace_conflict(uint32_t id, const IEntity& walker, const RecordBlock& block,
                      uint32_t last_field);
  // Lists every value of `entity` in report_->trace, with its list's length.
  void trace_values(const IEntity& entity);
  // The entity's values among the hashes record `id` is filed under, from
  // field `from` on.
  void tied_values(uint32_t id, uint32_t from, std::vector<Insight::Value>& ties);
  // The resolution of find and resolve_with_outcome, reporting to `report`.
  bool resolve_reporting(const IEntity& entity, const PreparedEntity& prepared, uint32_t& id,
                         const FieldSet& fields_to_reset, Report& report);
  // The keys of a record of the module's class whose hashes are `hashes`
  // and whose block is `block`.
  WalkKeys walk_keys_of(const RecordCodec::FieldHashes& hashes, const RecordBlock& block) const;
  // Bit p set for every position p of `tuple` that holds a value.
  static uint32_t held_positions(const Fields::TripleField& tuple);
  // For matches_uniform and agreement: the value `tuple` holds at a position.
  static auto held_value(const Fields::TripleField& tuple) {
    return [&tuple](uint32_t p) -> const std::string* {
      if (p >= RecordCodec::kTriplePositions || !tuple.elements[p].present) return nullptr;
      return &tuple.elements[p].value;
    };
  }
  // Sets the tuple digests of `keys` for a tuple whose positions held are
  // the bits of `held` and whose hashes, in get_hashes order, are `hashes`.
  static void digest_tuple(uint32_t held, const HashList& hashes, WalkKeys& keys);
  // The same for `tuple`, from `hashes` when given with one hash per value
  // held, else from its values.
  static void digest_tuple(const Fields::TripleField& tuple, const HashList* hashes,
                           WalkKeys& keys);
  // The position at which `walker` agrees with every record on `list`, the
  // list of `hash` in field `field`, for a walk that checks fields up to
  // `last_field`; kNoAgreement when none is known. Reads the list's records
  // to prove that they agree when the list may carry a proof but has none.
  uint32_t tuple_agreement(const IdList& list, uint32_t field, uint64_t hash,
                           const ConcreteEntity& walker, uint32_t last_field) const;
  // Whether the record of every ID on `list` holds `value` at tuple position
  // `position`.
  bool all_hold(const IdList& list, uint32_t position, const std::string& value) const;
  // Drops the proofs of the tuple field's and the pair field's lists that
  // record `id` is filed on.
  void forget_tuple_proofs(uint32_t id);
  // The agreement that a walk over `list`, the list of `hash` in field
  // `field`, checking fields up to `last_field`, knows of for `walker`
  // (tuple_agreement, pair_agreement), with the digests of `walker` it
  // calls for set in `keys` (aim_digests); kNoAgreement, with no digests
  // in `keys`, when none. `hashes`, when given, are those of the walker's
  // field `field`.
  uint32_t list_agreement(const IdList& list, uint32_t field, uint64_t hash,
                          const ConcreteEntity& walker, uint32_t last_field, const HashList* hashes,
                          WalkKeys& keys) const;
  // Sets the digests of `keys` that a walk of `walker` over `list`, of field
  // `field`, with an agreement compares: its tuple digests on a list of the
  // tuple field, else its partner digest of the list's proven value.
  void aim_digests(uint32_t field, const IdList& list, const ConcreteEntity& walker,
                   const HashList* hashes, WalkKeys& keys) const;
  // On a list of the pair field, the list of `hash`: kPairAgreement when
  // `walker` holds, in a pair, at position 1 the value that every record on
  // the list holds there in each pair whose position 1 gives `hash` (the
  // list's proof, made by reading its records when it may carry one but has
  // none). Each such record and the walker then agree at position 1, so
  // that different values at position 0, which their partner digests show,
  // prove that their lists of pairs conflict.
  uint32_t pair_agreement(const IdList& list, uint32_t field, uint64_t hash,
                          const ConcreteEntity& walker, uint32_t last_field) const;
  // Whether every pair whose position 1 holds a value whose hash (plus 1)
  // is `hash` holds `value` there: in every record on `list`, in `pairs`, in
  // record `block`.
  bool all_pairs_hold(const IdList& list, uint64_t hash, const std::string& value) const;
  static bool pairs_hold(const Fields::PairListField& pairs, uint64_t hash, std::string_view value);
  static bool pairs_hold(const RecordBlock& block, uint64_t hash, std::string_view value);
  // The partner digest of a record on the list of `hash` of the pair field:
  // the digest of position 0 of its first pair that holds values at both
  // positions and whose position 1 gives `hash`; 0 without one.
  static uint16_t partner_digest(const Fields::PairListField& pairs, uint64_t hash);
  static uint16_t partner_digest(const RecordBlock& block, uint64_t hash);
  // The walker's partner digest on a list whose proven value is `value`:
  // the digest of position 0 of its first pair that holds `value` at
  // position 1 and a value at position 0; 0 without one.
  static uint16_t partner_of_value(const Fields::PairListField& pairs, const std::string& value);
  // The keys a record whose keys are `keys` carries on a list of the pair
  // field where its partner digest is `partner`.
  static WalkKeys with_partner(WalkKeys keys, uint16_t partner) {
    keys.tuple = {partner, 0};
    return keys;
  }
  // Notes the partner digests of the pair field's filed hashes, and in
  // filed_pair_keeping_ the lists whose proofs the filed entity keeps.
  void note_filed_pairs(const ConcreteEntity& entity);
  // The keys the entity being filed carries on the list of the k-th filed
  // hash of field i.
  WalkKeys filed_keys_for(uint32_t i, size_t k) const {
    if (i == pair_field_) return with_partner(filed_keys_, filed_partners_[k]);
    return list_keys(i, filed_keys_);
  }
  // The keys a record whose keys are `keys` carries on a list of field i
  // other than the pair field: its tuple digests only on the tuple field's,
  // the only lists whose walks compare them.
  WalkKeys list_keys(uint32_t i, WalkKeys keys) const {
    if (i != tuple_field_) keys.tuple = {};
    return keys;
  }
  // The steps of a resolution. Up to commit, none changes the store.
  void search(const IEntity& entity, Resolution& r);
  // `list` is the list of `hash`, the first hash of field r.field held.
  void decide(const IEntity& entity, const IdList& list, uint64_t hash, Resolution& r);
  // Adopts record `candidate`, decoded in candidate_.
  void adopt(const IEntity& entity, uint32_t candidate, Resolution& r);
  // Whether adopting a record for `entity` (of the module's class) gives the
  // record exactly as stored when the record holds the entity's values: the
  // entity brings no aliases, resets no field it holds, and its values are
  // left as they are by an update with themselves. If so, leaves the
  // entity's fields encoded in encoding_scratch_, to compare with a record's.
  bool may_adopt_as_stored(const ConcreteEntity& entity, const FieldSet& fields_to_reset);
  // Adopts record `candidate` as it is stored (r.as_stored), leaving it to
  // decode_result to decode it into r.result if the result is to change.
  void adopt_as_stored(uint32_t candidate, Resolution& r);
  void decode_result(Resolution& r);
  // The values of the result: the entity's while it is the record as stored.
  const ConcreteEntity& result_values(const IEntity& entity, const Resolution& r) const;
  void make_new(const IEntity& entity, Resolution& r);
  void absorb_all(const IEntity& entity, Resolution& r);
  void absorb(uint32_t candidate, const IEntity& absorbed, Resolution& r);
  // Keeps, in order, the first occurrence of each alias in 1..max_ids other
  // than r.chosen that id_map does not know, or maps to r.chosen or to a
  // record r absorbs; drops the rest.
  void rewrite_aliases(IEntity& result, const Resolution& r);
  // Whether `alias` is already among the aliases kept by rewrite_aliases;
  // notes it kept.
  bool already_kept(uint32_t alias);
  // Whether rewrite_aliases marks the aliases it keeps in kept_marks_, a bit
  // per ID: when the store's IDs take at most kMarkedIds bits.
  static constexpr uint32_t kMarkedIds = uint32_t{1} << 24;
  bool marks_kept_aliases() const { return max_ids_ <= kMarkedIds; }
  // Also encodes the result into r.block, unless the adopted record's block
  // already holds it (r.unchanged).
  // False, with nothing changed, when the result cannot fit byte_limit_.
  bool prepare_commit(const IEntity& entity, Resolution& r);
  // The snapshot's length as the commit would leave it, before any eviction
  // for room. REQUIRES: r.block holds the result's encoding.
  uint64_t snapshot_size_after(const Resolution& r) const;
  // Chooses into r.evicted_for_room the least recent records, other than the
  // chosen and the absorbed ones, whose eviction brings the snapshot within
  // byte_limit_; false when evicting them all would not.
  bool choose_evictions_for_room(Resolution& r);
  // Files r.result under r.chosen, evicting and erasing what r designates.
  // Allocates nothing: prepare_commit obtained it all.
  void commit(Resolution& r);

  // Filing and unfiling in two halves: prepare_* obtains everything and may
  // fail; commit_* does not allocate. A filing's ID moves to the back of its
  // lists (commit_moves) before any entry is removed (commit_removals), so
  // that no list shrinks between its preparation and its move.
  //
  // Notes the hashes of `entity` by field, makes room for them, and
  // makes room in the record table for `id` and the aliases of `entity`.
  // `incoming`, when given, is the entity being resolved, whose hashes
  // incoming_hashes_ holds: a field of `entity` that holds its values takes
  // those hashes rather than being hashed again.
  void prepare_filing(const ConcreteEntity& entity, uint32_t id, const IEntity* incoming = nullptr);
  void note_filed_hashes(const ConcreteEntity& entity, uint32_t id, const IEntity* incoming);
  // Makes room for the moves of the commit, noting in filed_moves_ those
  // that change a list.
  void note_filed_moves(uint32_t id);
  // The filed hashes of field i, sorted, for prepare_unfiling to search
  // for the record's `earlier` hashes in; `earlier` itself when each of
  // them is filed again.
  const HashList* kept_filed_hashes(uint32_t i, const HashList& earlier);
  // Sets the tuple digests of filed_keys_ (from `tuple`'s when the tuple
  // field is indexed) and notes in filed_keeping_ the lists whose proofs the
  // filed entity keeps.
  void note_filed_tuple(const ConcreteEntity& entity, const WalkKeys& tuple);
  // Appends the hashes of field i of `entity` to `out`, taking those of
  // `incoming` (see prepare_filing) when its field i holds the same values
  // and its hashes were gathered.
  void append_filed_hashes(const IEntity& entity, uint32_t i, const IEntity* incoming,
                           HashList& out) const;
  void reserve_slots(const IEntity& entity, uint32_t id);
  // Notes the removal of `id` from every list that its hashes, `hashes` by
  // field, file it under; with `refiled`, except the lists prepare_filing
  // noted for `id`.
  void prepare_unfiling(const std::vector<HashList>& hashes, uint32_t id, bool refiled);
  // The same for record `id`, whose block is `block`.
  void prepare_unfiling(const RecordBlock& block, uint32_t id, bool refiled);
  void commit_moves(uint32_t id);
  void commit_removals();
  // Links record `id` to `block`: id_map entries, the record, and its place
  // as the most recent one. The block it replaces is freed.
  void commit_links(RecordBlockPtr block, uint32_t id);
  // Drops the id_map entries of the record's aliases and of `id`, and
  // appends the aliases to free_ids (room made by the caller).
  void release_ids(const RecordBlock& block, uint32_t id);

  bool host_flag_;
  StoreMutex mutex_;
  IdQueue free_ids_;
  // The records, id_map and the recency order (age_list).
  RecordTable table_;
  FieldIndex field_index_;
  // field_index_ by field number: the entry of each field below the largest
  // indexed one, or null. The entries' addresses are stable.
  std::vector<HashIndex*> indexes_;
  // Entities of the module's class kept across calls so that their fields'
  // storage is reused; null until first needed. Their content means nothing
  // between calls: result_ for a resolution's result, candidate_ for the
  // record a walk decodes, lookup_ for a lookup into a caller's entity of
  // another class.
  std::unique_ptr<ConcreteEntity> result_;
  std::unique_ptr<ConcreteEntity> candidate_;
  mutable std::unique_ptr<ConcreteEntity> lookup_;
  uint64_t byte_limit_;
  uint32_t last_id_ = 0;
  uint32_t entity_type_ = 0;
  uint32_t entity_version_ = 0;
  uint32_t max_ids_ = 0;
  uint32_t field_count_ = 0;

  // The fields WalkKeys stand for, ascending; kNoKeyField past the last.
  static constexpr uint32_t kNoKeyField = 0xFFFFFFFFu;
  std::array<uint32_t, kWalkKeyFields> key_fields_{kNoKeyField, kNoKeyField};
  // The field whose tuple the keys digest, or kNoKeyField.
  uint32_t tuple_field_ = kNoKeyField;
  // The field whose lists of pairs carry partner digests, or kNoKeyField.
  uint32_t pair_field_ = kNoKeyField;
  // The agreed position of a walk over a list of the pair field with a
  // proof: pair position 1, so that the partner digests, kept where tuple
  // digest 0 is, prove conflicts (WalkKeys::proves_tuple_conflict).
  static constexpr uint32_t kPairAgreement = 1;

  // Scratch storage reused across calls so that walks do not allocate.
  std::vector<uint32_t> alias_scratch_;
  std::vector<HashList> incoming_hashes_;  // per field, of the entity being resolved
  std::vector<HashList> unindex_hashes_;   // per field, of the record being unindexed
  RecordCodec::FieldHashes block_hashes_;  // per field, of a record's block
  std::vector<uint8_t> encoding_scratch_;  // a result's encoding, to compare with its record's
  // What prepare_filing and prepare_unfiling noted, for the commit.
  // Per field, in get_hashes order; those of files_distinct fields distinct
  // and ascending, as their k-th hash carries bits of filed_keeping_ and
  // filed_pair_keeping_.
  std::vector<HashList> filed_hashes_;
  bool files_distinct(uint32_t i) const { return i == tuple_field_ || i == pair_field_; }
  // A move at the commit: filed_hashes_[field][k].
  struct FiledMove {
    uint32_t field;
    uint32_t k;
  };
  std::vector<FiledMove> filed_moves_;     // the lists that do not hold the ID alone
  HashList sorted_filed_;                  // filed hashes of one field, sorted to search
  std::vector<HashIndex*> filed_indexes_;  // per field: its index, or null
  WalkKeys filed_keys_;                    // of the entity being filed
  uint32_t filed_keeping_ = 0;  // bit k: the k-th filed hash of the tuple field keeps its proof
  uint32_t filed_pair_keeping_ = 0;           // the same for the pair field
  std::vector<uint16_t> filed_partners_;      // by filed hash of the pair field
  static constexpr size_t kKeepingBits = 32;  // hashes from the 33rd on never keep theirs
  bool keeps_proof(uint32_t i, size_t k) const {
    const uint32_t bits = i == tuple_field_  ? filed_keeping_
                          : i == pair_field_ ? filed_pair_keeping_
                                             : 0;
    return k < kKeepingBits && ((bits >> k) & 1) != 0;
  }
  std::vector<Unfiling> unfilings_;
  // While a resolution prepares, evict_oldest only designates its record.
  bool designating_ = false;
  uint32_t designated_ = 0;
  std::unordered_map<uint32_t, bool> seen_scratch_;
  std::vector<uint64_t> kept_marks_;  // all clear between calls of rewrite_aliases
  // Field sets seen during the current resolution, with their masks.
  static constexpr uint32_t kMaskedFields = 64;
  struct MaskEntry {
    const FieldSet* set = nullptr;
    uint64_t mask = 0;
  };
  mutable std::array<MaskEntry, 6> mask_cache_{};
  mutable size_t next_mask_entry_ = 0;
  // An empty entity of the store's type, made on first use by clear_fields.
  std::unique_ptr<IEntity> blank_;
  // The report of the call under way (see Report), or null.
  Report* report_ = nullptr;
  // A record decoded to find where it conflicts, while a call explains.
  std::unique_ptr<ConcreteEntity> trace_record_;
};

}  // namespace ZOR::Quill

#endif  // QUILL_STORE_ENTITY_STORE_H_
