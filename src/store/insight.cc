// What a resolution reports: the outcome of resolve_with_outcome and find,
// and the trace of the walk that explains a find. The walk calls the trace
// hooks only while a report is set, so get_id_for_entity pays one test of a
// null pointer at each.
#include <algorithm>

#include "store/entity_store.h"

namespace ZOR::Quill {

namespace {

using Insight = ::ZOR::Comm::Interfaces::IQuillInsight;

// Where the priority rule finds `a` and `b` conflicting: the first position
// before their first agreement whose values differ; 0 without one.
uint32_t tuple_conflict_position(const Fields::TripleField& a, const Fields::TripleField& b) {
  uint32_t agreement = RecordCodec::kTriplePositions;
  for (uint32_t p = 0; p < RecordCodec::kTriplePositions; ++p) {
    const Fields::StringField& x = a.elements[p];
    const Fields::StringField& y = b.elements[p];
    if (x.present && y.present && x.value == y.value) {
      agreement = p;
      break;
    }
  }
  for (uint32_t p = 0; p < agreement; ++p) {
    const Fields::StringField& x = a.elements[p];
    const Fields::StringField& y = b.elements[p];
    if (x.present && y.present && x.value != y.value) return p;
  }
  return 0;
}

// The first pair of `a` that conflicts with some pair of `b`; 0 without one.
uint32_t pair_conflict_position(const Fields::PairListField& a, const Fields::PairListField& b) {
  for (size_t k = 0; k < a.elements.size(); ++k) {
    for (const Fields::PairField& theirs : b.elements) {
      if (a.elements[k].Fields::PairField::conflicts_with(theirs)) return static_cast<uint32_t>(k);
    }
  }
  return 0;
}

// The position within field `field` where `walker` conflicts with `record`:
// known for a walker of the module's class, 0 otherwise.
uint32_t conflict_position(const IEntity& walker, const ConcreteEntity& record, uint32_t field) {
  if (!RecordCodec::is_module_entity(walker)) return 0;
  const auto& mine = static_cast<const ConcreteEntity&>(walker);
  if (field == RecordCodec::kTripleField) {
    return tuple_conflict_position(mine.field<RecordCodec::kTripleField>(),
                                   record.field<RecordCodec::kTripleField>());
  }
  if (field == RecordCodec::kPairField) {
    return pair_conflict_position(mine.field<RecordCodec::kPairField>(),
                                  record.field<RecordCodec::kPairField>());
  }
  return 0;
}

bool holds(const std::vector<uint32_t>* ids, uint32_t id) {
  return ids != nullptr && std::find(ids->begin(), ids->end(), id) != ids->end();
}

}  // namespace

// Sets the store's report for one call, and takes it back however the call
// ends.
class EntityStore::ReportScope {
 public:
  ReportScope(EntityStore& store, Report& report) : store_(store) { store_.report_ = &report; }
  ReportScope(const ReportScope&) = delete;
  ReportScope& operator=(const ReportScope&) = delete;
  ~ReportScope() { store_.report_ = nullptr; }

 private:
  EntityStore& store_;
};

bool EntityStore::resolve_with_outcome(const IEntity& entity, const PreparedEntity& prepared,
                                       uint32_t& id, const FieldSet& fields_to_reset,
                                       Outcome& outcome) {
  Report report;
  report.outcome = &outcome;
  return resolve_reporting(entity, prepared, id, fields_to_reset, report);
}

bool EntityStore::find(const IEntity& entity, const PreparedEntity& prepared, uint32_t& id,
                       const FieldSet& fields_to_reset, Outcome& outcome, Trace* trace) {
  Report report;
  report.outcome = &outcome;
  report.trace = trace;
  report.dry_run = true;
  return resolve_reporting(entity, prepared, id, fields_to_reset, report);
}

bool EntityStore::resolve_reporting(const IEntity& entity, const PreparedEntity& prepared,
                                    uint32_t& id, const FieldSet& fields_to_reset, Report& report) {
  *report.outcome = Outcome();
  if (report.trace != nullptr) *report.trace = Trace();
  if (!prepared.fits_) return false;
  mask_cache_ = {};
  gather_prepared_hashes(entity, prepared, incoming_hashes_);
  const ReportScope scope(*this, report);
  if (report.trace != nullptr) trace_values(entity);
  return resolve(entity, id, fields_to_reset);
}

void EntityStore::trace_values(const IEntity& entity) {
  std::vector<Trace::ListedValue>& values = report_->trace->values;
  for (uint32_t i = 0; i < field_count_; ++i) {
    if (!qualifies(entity, i)) continue;
    const HashIndex* index = index_for(i);
    const HashList& hashes = incoming_hashes_[i];
    for (size_t k = 0; k < hashes.size(); ++k) {
      Trace::ListedValue listed;
      listed.value = {i, static_cast<uint32_t>(k), hashes[k]};
      const IdList* list = index != nullptr ? index->find(hashes[k]) : nullptr;
      listed.length = list != nullptr ? list->size() : 0;
      values.push_back(listed);
    }
  }
}

void EntityStore::trace_walk(Insight::Stage stage, uint32_t field, uint64_t hash) {
  Trace* trace = report_->trace;
  if (trace == nullptr) return;
  Insight::Walk walk;
  walk.stage = stage;
  for (size_t v = 0; v < trace->values.size(); ++v) {
    const Insight::Value& value = trace->values[v].value;
    if (value.field == field && value.hash == hash) {
      walk.value = static_cast<uint32_t>(v);
      break;
    }
  }
  trace->walks.push_back(std::move(walk));
}

void EntityStore::trace_visit(uint32_t id, Insight::Verdict verdict, uint32_t field,
                              uint32_t position) {
  Trace* trace = report_->trace;
  if (trace == nullptr || trace->walks.empty()) return;
  Insight::Walk& walk = trace->walks.back();
  ++walk.visited;
  if (walk.visits.size() >= Insight::kTracedVisits) return;
  walk.visits.push_back({id, verdict, field, position});
}

// Only a visit the trace keeps is worked out, so that explaining a hub costs
// at most kTracedVisits decodes a list.
void EntityStore::trace_conflict(uint32_t id, const IEntity& walker, const RecordBlock& block,
                                 uint32_t last_field) {
  Trace* trace = report_->trace;
  if (trace == nullptr || trace->walks.empty()) return;
  uint32_t field = 0;
  uint32_t position = 0;
  if (trace->walks.back().visits.size() < Insight::kTracedVisits) {
    ConcreteEntity& record = scratch(trace_record_);
    RecordCodec::decode(block, record);
    const uint32_t end = std::min(last_field + 1, field_count_);
    for (uint32_t m = 0; m < end; ++m) {
      if (!contains(walker.get_compared_fields(), m) ||
          !contains(record.get_compared_fields(), m)) {
        continue;
      }
      if (!walker.fields[m]->conflicts_with(*record.fields[m])) continue;
      field = m;
      position = conflict_position(walker, record, m);
      break;
    }
  }
  trace_visit(id, Insight::Verdict::kConflict, field, position);
}

void EntityStore::tied_values(uint32_t id, uint32_t from, std::vector<Insight::Value>& ties) {
  RecordCodec::FieldHashes filed;
  RecordCodec::field_hashes(*record(id), filed);
  const uint32_t end = std::min<uint32_t>(field_count_, RecordCodec::kFields);
  for (uint32_t j = from; j < end; ++j) {
    const HashList& hashes = incoming_hashes_[j];
    for (size_t k = 0; k < hashes.size(); ++k) {
      if (std::find(filed[j].begin(), filed[j].end(), hashes[k]) == filed[j].end()) continue;
      ties.push_back({j, static_cast<uint32_t>(k), hashes[k]});
    }
  }
}

// Made before the commit, while the absorbed and evicted records are still
// there to read.
void EntityStore::report_outcome(const Decided& decided) {
  Outcome& outcome = *report_->outcome;
  outcome.id = decided.chosen;
  outcome.kind = decided.adopted ? Insight::Kind::kMatched : Insight::Kind::kCreated;
  for (uint32_t absorbed : *decided.absorbed) {
    Insight::Absorption absorption;
    absorption.id = absorbed;
    tied_values(absorbed, decided.field, absorption.ties);
    outcome.absorbed.push_back(std::move(absorption));
  }
  // The record whose ID the new record takes releases the aliases the
  // result does not keep; a record evicted for room releases its own too.
  if (decided.evicted != 0) {
    outcome.evicted.push_back(decided.evicted);
    const RecordBlock& block = *record(decided.evicted);
    for (uint32_t k = 0; k < block.alias_count(); ++k) {
      if (!holds(decided.kept_aliases, block.alias(k))) outcome.released.push_back(block.alias(k));
    }
  }
  for (uint32_t evicted : *decided.evicted_for_room) {
    outcome.evicted.push_back(evicted);
    const RecordBlock& block = *record(evicted);
    for (uint32_t k = 0; k < block.alias_count(); ++k) outcome.released.push_back(block.alias(k));
    outcome.released.push_back(evicted);
  }
  Trace* trace = report_->trace;
  if (trace == nullptr) return;
  for (Insight::Walk& walk : trace->walks) {
    const uint32_t length = trace->values[walk.value].length;
    walk.passed_over = length > walk.visited ? length - walk.visited : 0;
  }
  trace->chosen = decided.chosen;
  trace->deciding_field = decided.matched ? decided.field : 0;
  trace->reason = !decided.matched  ? Insight::Reason::kNoList
                  : decided.adopted ? Insight::Reason::kMatch
                                    : Insight::Reason::kAllConflict;
}

}  // namespace ZOR::Quill
