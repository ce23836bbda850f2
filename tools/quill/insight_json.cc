// The insight interface's outcome and trace as the host program writes them.
#include "insight_json.h"

#include <string_view>
#include <vector>

#include "entity_json.h"
#include "quill/entities/concrete_entity.h"

namespace QuillTool {
namespace {

using ZOR::Quill::Entities::ConcreteEntity;
namespace Fields = ZOR::Quill::Fields;

// One value of an entity, found by its place among its field's hashes.
struct HeldValue {
  // Stays false when the position leads to no value. Readers test it first, because the other
  // members then carry no meaning.
  bool found = false;
  bool is_number = false;
  uint32_t number = 0;
  // A view into the entity's own storage: it is valid only while the entity lives and that value
  // is unchanged.
  std::string_view bytes;
  int pair = -1;            // the pair of a list of pairs
  int tuple_position = -1;  // the position in a triple or pair
};

// The held positions of `tuple` in hash order: the `k`-th, counted on from
// `k`, or `k` less the positions held when it is not among them.
template <typename Tuple>
bool nth_position(const Tuple& tuple, uint32_t& k, HeldValue& held) {
  for (size_t p = 0; p < tuple.elements.size(); ++p) {
    if (!tuple.elements[p].present) continue;
    // Absent positions are skipped without counting. With positions 0 and 2 held and k = 1,
    // position 0 lowers k to 0 and position 2 is the answer. On success the decrement wraps k past
    // zero, so the caller must not use k again; on failure k is ready for the next tuple.
    if (k-- != 0) continue;
    held.found = true;
    held.bytes = tuple.elements[p].value;
    held.tuple_position = static_cast<int>(p);
    return true;
  }
  return false;
}

// Turns a field index and a place among that field's hashes back into the value. Each case repeats
// the order in which its field class lists its hashes, so a change to that order or to a field's
// class must be made here too.
HeldValue held_value(const InsightEntity& entity, const Insight::Value& value) {
  HeldValue held;
  // The field count is all that is checked before the downcast, and with another count nothing is
  // looked up. Callers must pass a ConcreteEntity or a class derived from it, such as HostEntity.
  if (entity.fields.size() != ConcreteEntity::kFieldCount) return held;
  const auto& concrete = static_cast<const ConcreteEntity&>(entity);
  uint32_t k = value.position;
  switch (value.field) {
    case 0: {
      const auto& field = concrete.field<0>();
      // A single value has one place only, so any position but 0 finds nothing. The number is
      // copied even then, which is why found has to be read first.
      held = {field.present && k == 0, true, field.value, {}, -1, -1};
      break;
    }
    case 1: {
      const auto& field = concrete.field<1>();
      held = {field.present && k == 0, false, 0, field.value, -1, -1};
      break;
    }
    case 2: {
      const auto& elements = concrete.field<2>().elements;
      if (k < elements.size()) held = {true, true, elements[k].value, {}, -1, -1};
      break;
    }
    case 3: {
      const auto& elements = concrete.field<3>().elements;
      if (k < elements.size()) held = {true, false, 0, elements[k].value, -1, -1};
      break;
    }
    case 4:
      nth_position(concrete.field<4>(), k, held);
      break;
    case 5: {
      const auto& pairs = concrete.field<5>().elements;
      for (size_t j = 0; j < pairs.size(); ++j) {
        // k runs on from pair to pair. If pair 0 holds both positions and k = 2, pair 0 uses up
        // two and leaves 0, so the first held position of pair 1 is found. The loop must stop
        // there, since k has wrapped.
        if (nth_position(pairs[j], k, held)) {
          held.pair = static_cast<int>(j);
          break;
        }
      }
      break;
    }
    default:
      break;
  }
  return held;
}

// Field indexes count from 0 and the printed names from 1: index 4 is "field_5".
std::string field_name(uint32_t field) { return "field_" + std::to_string(field + 1); }

// The value itself: a number, or the bytes as JSON writes them.
void write_value(JsonWriter& out, const HeldValue& held) {
  // The callers have already written the key, so a value that was not found still needs something
  // after it, and null keeps the JSON well formed.
  if (!held.found) {
    out.null();
  } else if (held.is_number) {
    out.number(held.number);
  } else {
    write_bytes(out, held.bytes);
  }
}

void write_ids(JsonWriter& out, const char* name, const std::vector<uint32_t>& ids) {
  out.key(name);
  out.begin_array();
  for (uint32_t id : ids) out.number(id);
  out.end_array();
}

const char* verdict_name(Insight::Verdict verdict) {
  switch (verdict) {
    case Insight::Verdict::kConflict:
      return "conflict";
    case Insight::Verdict::kMatch:
      return "match";
    case Insight::Verdict::kAbsorbed:
      return "absorbed";
  }
  return "?";
}

const char* reason_name(Insight::Reason reason) {
  switch (reason) {
    case Insight::Reason::kNoField:
      return "no_field";
    case Insight::Reason::kNoList:
      return "no_value_held";
    case Insight::Reason::kAllConflict:
      return "all_conflict";
    case Insight::Reason::kMatch:
      return "match";
  }
  return "?";
}

const char* stage_name(Insight::Stage stage) {
  return stage == Insight::Stage::kDecision ? "decision" : "absorption";
}

void write_visit(JsonWriter& out, const Insight::Visit& visit) {
  out.begin_object();
  out.key("id");
  out.number(visit.id);
  out.key("verdict");
  out.string(verdict_name(visit.verdict));
  // Field and position are written for a conflict alone; the entries of other verdicts have
  // neither key.
  if (visit.verdict == Insight::Verdict::kConflict) {
    out.key("field");
    out.string(field_name(visit.field));
    out.key("position");
    out.number(visit.position);
  }
  out.end_object();
}

void write_walk(JsonWriter& out, const Insight::Walk& walk) {
  out.begin_object();
  out.key("stage");
  out.string(stage_name(walk.stage));
  // An index into the trace's "values" array, not the value itself. It holds only as long as
  // write_trace writes that array complete and in order.
  out.key("value");
  out.number(walk.value);
  out.key("visits");
  out.begin_array();
  for (const Insight::Visit& visit : walk.visits) write_visit(out, visit);
  out.end_array();
  // The full count, which can be higher than the number of entries in "visits"; a reader should
  // not take the array's length for it.
  out.key("visited");
  out.number(walk.visited);
  out.key("passed_over");
  out.number(walk.passed_over);
  out.end_object();
}

std::string quoted(std::string_view bytes) {
  std::string text;
  append_json_string(text, bytes);
  return text;
}

// The words of a conflict's place: "field_5 at position 0".
std::string conflict_words(const Insight::Visit& visit) {
  std::string text = field_name(visit.field);
  // For index 4 the number is a position in the tuple, for index 5 the pair's number in its list.
  // The latter differs from Insight::Value::position, which counts the held positions across all
  // pairs. For other fields the number is left out of the words.
  if (visit.field == 4) text += " at position " + std::to_string(visit.position);
  if (visit.field == 5) text += " in pair " + std::to_string(visit.position);
  return text;
}

// "1 record", "7 records".
std::string records_words(uint32_t count) {
  return std::to_string(count) + (count == 1 ? " record" : " records");
}

std::string walk_words(const Insight::Walk& walk, const Insight::Trace& trace,
                       const InsightEntity& entity) {
  // The index is used unchecked, so the walk must come from this very trace.
  const Insight::Trace::ListedValue& listed = trace.values[walk.value];
  std::string text =
      std::string(walk.stage == Insight::Stage::kDecision ? "decision" : "absorption") +
      " over the " + records_words(listed.length) + " holding " +
      value_words(entity, listed.value) + ":\n";
  for (const Insight::Visit& visit : walk.visits) {
    text += "    record " + std::to_string(visit.id) + ": ";
    if (visit.verdict == Insight::Verdict::kConflict) {
      text += "conflicts in " + conflict_words(visit);
    } else {
      text += visit.verdict == Insight::Verdict::kMatch ? "matches" : "absorbed";
    }
    text += "\n";
  }
  // The comparison also keeps the unsigned subtraction from wrapping. With 12 visited and 10
  // listed, the line says 2 more.
  if (walk.visited > walk.visits.size()) {
    text += "    ... and " + std::to_string(walk.visited - walk.visits.size()) + " more visited\n";
  }
  if (walk.passed_over != 0) {
    text += "    " + std::to_string(walk.passed_over) +
            " passed over unread (proven to conflict by their keys, already chosen or "
            "absorbed, or after the match)\n";
  }
  return text;
}

std::string reason_words(const Insight::Trace& trace, const Insight::Outcome& outcome) {
  const std::string id = std::to_string(outcome.id);
  switch (trace.reason) {
    case Insight::Reason::kNoField:
      return "no field is both set and indexed: no record";
    case Insight::Reason::kNoList:
      return "no value is held by any record: a new record, ID " + id;
    case Insight::Reason::kAllConflict:
      return "every record of the deciding list (" + field_name(trace.deciding_field) +
             ") conflicts: a new record, ID " + id;
    case Insight::Reason::kMatch:
      return "record " + id + " is the first without conflict on the deciding list (" +
             field_name(trace.deciding_field) + ")";
  }
  return "";
}

}  // namespace

// Creation is tested first, so a new record is "created" whatever its absorbed list holds. An
// existing record is "absorbed" when it took in at least one other, else "matched".
const char* outcome_kind(const Insight::Outcome& outcome) {
  if (outcome.kind == Insight::Kind::kCreated) return "created";
  return outcome.absorbed.empty() ? "matched" : "absorbed";
}

// Absorbed records appear by ID alone here; the values that tied them are left to write_ties.
// Empty lists are written as empty arrays, so the keys are there in every outcome.
void write_outcome(JsonWriter& out, const Insight::Outcome& outcome) {
  out.begin_object();
  out.key("kind");
  out.string(outcome_kind(outcome));
  out.key("absorbed");
  out.begin_array();
  for (const Insight::Absorption& absorbed : outcome.absorbed) out.number(absorbed.id);
  out.end_array();
  write_ids(out, "evicted", outcome.evicted);
  write_ids(out, "released", outcome.released);
  out.end_object();
}

// Writes a bare array, so inside an object the caller writes the key first. `entity` must still
// hold the values it was asked with, as each tie is looked up in it by position.
void write_ties(JsonWriter& out, const Insight::Outcome& outcome, const InsightEntity& entity) {
  out.begin_array();
  for (const Insight::Absorption& absorbed : outcome.absorbed) {
    out.begin_object();
    out.key("id");
    out.number(absorbed.id);
    out.key("values");
    out.begin_array();
    for (const Insight::Value& tie : absorbed.ties) {
      out.begin_object();
      out.key("field");
      out.string(field_name(tie.field));
      out.key("value");
      write_value(out, held_value(entity, tie));
      out.end_object();
    }
    out.end_array();
    out.end_object();
  }
  out.end_array();
}

void write_trace(JsonWriter& out, const Insight::Trace& trace, const InsightEntity& entity) {
  out.begin_object();
  out.key("values");
  out.begin_array();
  for (const Insight::Trace::ListedValue& listed : trace.values) {
    const HeldValue held = held_value(entity, listed.value);
    out.begin_object();
    out.key("field");
    out.string(field_name(listed.value.field));
    out.key("position");
    out.number(listed.value.position);
    out.key("value");
    write_value(out, held);
    out.key("list");
    out.number(listed.length);
    out.end_object();
  }
  out.end_array();
  out.key("walks");
  out.begin_array();
  for (const Insight::Walk& walk : trace.walks) write_walk(out, walk);
  out.end_array();
  out.key("reason");
  out.string(reason_name(trace.reason));
  // The other two reasons come without a deciding list, so the key is omitted for them;
  // reason_words likewise names the field only for these two.
  if (trace.reason == Insight::Reason::kAllConflict || trace.reason == Insight::Reason::kMatch) {
    out.key("deciding_field");
    out.string(field_name(trace.deciding_field));
  }
  out.key("chosen");
  out.number(trace.chosen);
  out.end_object();
}

// A number 7 at the start of the list with index 2 reads "field_3 7". In a list of pairs the pair
// and the position are added, both counted from 0. When the lookup fails, the raw hash position
// stands in for the value.
std::string value_words(const InsightEntity& entity, const Insight::Value& value) {
  const HeldValue held = held_value(entity, value);
  std::string text = field_name(value.field);
  if (held.pair >= 0) text += " pair " + std::to_string(held.pair);
  if (held.tuple_position >= 0) text += "[" + std::to_string(held.tuple_position) + "]";
  if (!held.found) return text + " (value " + std::to_string(value.position) + ")";
  return text + " " + (held.is_number ? std::to_string(held.number) : quoted(held.bytes));
}

// Every part ends its own line, so the caller can append the text to a heading and print it as it
// is.
std::string trace_words(const Insight::Trace& trace, const Insight::Outcome& outcome,
                        const InsightEntity& entity) {
  std::string text = "values:\n";
  for (const Insight::Trace::ListedValue& listed : trace.values) {
    text += "  " + value_words(entity, listed.value) + ": " +
            (listed.length == 0 ? std::string("held by no record")
                                : "held by " + records_words(listed.length)) +
            "\n";
  }
  for (const Insight::Walk& walk : trace.walks) text += walk_words(walk, trace, entity);
  text += reason_words(trace, outcome) + "\n";
  for (const Insight::Absorption& absorbed : outcome.absorbed) {
    text += "absorbs record " + std::to_string(absorbed.id) + ", tied by";
    for (const Insight::Value& tie : absorbed.ties) text += " " + value_words(entity, tie);
    text += "\n";
  }
  // Releases are told only as part of an eviction, whereas write_outcome writes both lists
  // independently.
  if (!outcome.evicted.empty()) {
    text += "evicts";
    for (uint32_t id : outcome.evicted) text += " " + std::to_string(id);
    text += " (the store is full)";
    if (!outcome.released.empty()) {
      text += "; releases";
      for (uint32_t id : outcome.released) text += " " + std::to_string(id);
    }
    text += "\n";
  }
  return text;
}

}  // namespace QuillTool
