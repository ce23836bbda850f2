// ZOR::Comm::Interfaces::IQuillInsight: the insight service, interface number
// 27 of the module (beside IQuill, 26). It resolves as IQuill does and also
// says what happened, finds what a resolve would give without changing the
// store, and explains the decision with a trace of the walk.
// Thread-safety: as IQuill. Every call runs under the same running check and
// the same store lock as get_id_for_entity; nothing is thrown out of it. The
// outcome and trace a call fills are the caller's, used by that call only.
#ifndef QUILL_INSIGHT_H_
#define QUILL_INSIGHT_H_

#include <cstdint>
#include <vector>

#include "quill/iquill.h"

namespace ZOR::Comm::Interfaces {

class IQuillInsight {
 public:
  static constexpr uint32_t kInterfaceNumber = 27;

  using IEntity = IQuill::IEntity;
  using FieldSet = IQuill::FieldSet;

  // One value of the incoming entity: field `field`, the `position`-th hash of
  // that field's get_hashes (for a list, the element's; for a tuple, the
  // position's among those held), and the hash itself.
  struct Value {
    uint32_t field = 0;
    uint32_t position = 0;
    uint64_t hash = 0;
  };

  // A record the resolution absorbed, with the entity's values under whose
  // hashes that record was filed: what tied it to the entity.
  struct Absorption {
    uint32_t id = 0;
    std::vector<Value> ties;
  };

  enum class Kind : uint32_t {
    kCreated = 0,  // a new record; absorbed records, if any, joined it
    kMatched = 1,  // an existing record was adopted
  };

  struct Outcome {
    uint32_t id = 0;  // the record's ID (0 when the call gave none)
    Kind kind = Kind::kCreated;
    std::vector<Absorption> absorbed;  // in the order of absorption
    // Records evicted to make room or to give their ID to the new record,
    // least recent first. The first may be `id` itself, which the new record
    // then takes.
    std::vector<uint32_t> evicted;
    // The IDs that no longer name any record afterwards: the evicted
    // records' aliases, and the IDs of those evicted for room.
    std::vector<uint32_t> released;
  };

  // What the walk decided about one candidate.
  enum class Verdict : uint32_t {
    kConflict = 0,  // `field` and `position` give its first conflicting value
    kMatch = 1,     // adopted: the entity describes it
    kAbsorbed = 2,  // absorbed into the result
  };

  struct Visit {
    uint32_t id = 0;
    Verdict verdict = Verdict::kConflict;
    // For a conflict: the first field that conflicts, and within it the
    // position: of the tuple, the position whose values differ; of a list, the
    // element of the entity (or result) that conflicts; 0 for a single value.
    uint32_t field = 0;
    uint32_t position = 0;
  };

  enum class Stage : uint32_t {
    kDecision = 0,    // choosing the record the entity describes
    kAbsorption = 1,  // gathering every further record it shows to be the same
  };

  // One walk over the ID list of one value.
  struct Walk {
    Stage stage = Stage::kDecision;
    uint32_t value = 0;  // index into Trace::values
    // The first kTracedVisits visits, in the walk's order; `visited` counts
    // them all.
    std::vector<Visit> visits;
    uint32_t visited = 0;
    // The list's candidates the walk did not visit: those whose keys prove a
    // conflict, the records already chosen or absorbed, and, for a decision
    // that matched, those after the match.
    uint32_t passed_over = 0;
  };

  // Why the record was chosen.
  enum class Reason : uint32_t {
    kNoField = 0,      // no field both set and indexed: no record
    kNoList = 1,       // no value of the entity is held: a new record
    kAllConflict = 2,  // every candidate of the deciding list conflicts: a new record
    kMatch = 3,        // the first candidate of the deciding list without conflict
  };

  static constexpr uint32_t kTracedVisits = 100;

  struct Trace {
    // Every value of every field that is set and indexed, in field order and
    // get_hashes order, with the length of its ID list (0 when not held).
    struct ListedValue {
      Value value;
      uint32_t length = 0;
    };
    std::vector<ListedValue> values;
    std::vector<Walk> walks;  // in the order they ran
    Reason reason = Reason::kNoField;
    uint32_t deciding_field = 0;  // with kAllConflict or kMatch
    uint32_t chosen = 0;
  };

  // get_id_for_entity, writing what it did into `outcome` as well. On false,
  // `outcome` tells nothing.
  virtual bool resolve(const IEntity& entity, uint32_t& id, const FieldSet& fields_to_reset,
                       Outcome& outcome) = 0;
  // The ID and outcome that resolve would give now, changing nothing: no
  // record, index entry, recency, free ID or ID counter, and so no byte of the
  // store's snapshot. A new record's ID is the one resolve would hand out.
  virtual bool find(const IEntity& entity, uint32_t& id, const FieldSet& fields_to_reset,
                    Outcome& outcome) = 0;
  // find, with the trace of the decision.
  virtual bool explain(const IEntity& entity, uint32_t& id, const FieldSet& fields_to_reset,
                       Outcome& outcome, Trace& trace) = 0;

 protected:
  ~IQuillInsight() = default;  // callers never destroy the service through this interface
};

}  // namespace ZOR::Comm::Interfaces

#endif  // QUILL_INSIGHT_H_
