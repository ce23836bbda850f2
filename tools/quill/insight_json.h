// What the insight interface says, as the host program writes it: an
// outcome as JSON (the "outcome" of a response), the values that tied the
// absorbed records, and the trace of a decision as JSON or in words. The
// entity's values are named by field and shown as the entity holds them.
// Thread-safety: pure functions over what they are given.
#ifndef QUILL_TOOLS_INSIGHT_JSON_H_
#define QUILL_TOOLS_INSIGHT_JSON_H_

#include <cstdint>
#include <string>

#include "json_writer.h"
#include "quill/insight.h"

namespace QuillTool {

using Insight = ZOR::Comm::Interfaces::IQuillInsight;
using InsightEntity = ZOR::Comm::Interfaces::IQuill::IEntity;

// "created", "matched", or "absorbed" for a match that absorbed records.
const char* outcome_kind(const Insight::Outcome& outcome);

// {"kind", "absorbed": [IDs], "evicted": [IDs], "released": [IDs]}.
void write_outcome(JsonWriter& out, const Insight::Outcome& outcome);

// [{"id": A, "values": [V, ...]}, ...]: each absorbed record with the
// entity's values that tied it, each V {"field": "field_4", "value": ...}.
void write_ties(JsonWriter& out, const Insight::Outcome& outcome, const InsightEntity& entity);

// {"values": [...], "walks": [...], "reason", "deciding_field", "chosen"}.
void write_trace(JsonWriter& out, const Insight::Trace& trace, const InsightEntity& entity);

// The trace and outcome in words, one line each, ending with a line end.
std::string trace_words(const Insight::Trace& trace, const Insight::Outcome& outcome,
                        const InsightEntity& entity);

// Value `value` of the entity as text: field_2 "alice", field_5[1] "x",
// field_6 pair 0[1] "y".
std::string value_words(const InsightEntity& entity, const Insight::Value& value);

}  // namespace QuillTool

#endif  // QUILL_TOOLS_INSIGHT_JSON_H_
