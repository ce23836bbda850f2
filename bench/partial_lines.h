// Seeded generators of partial reports, as real feeds send them: each line
// is one kind of report (a network sensor, an inventory scan, an agent...),
// and each kind carries each field with its own probability, so that many
// lines carry neither field_1 nor field_2. Every list and tuple value is
// drawn from a pool by a Zipf-like law, so that a few values are shared by
// tens of thousands of records while most are rare; pairs are keyed by a
// few words ("ip", "mac", "user").
//
// A setting (a number) fixes the kinds, their probabilities and the pools'
// exponent; settings 1 to 3 are hand-made feeds, every later one is drawn
// from its number. partial_lines(setting, count) gives the lines of a
// setting; the first n lines of a longer run are the lines of a shorter one.
// made_unique (bench/mixed_lines.h) gives the same lines with every value
// made unique.
//
// The draws use the integer generator of bench/mixed_lines.h and a table of
// the law's cumulative weights, so the same setting gives the same lines on
// every run of one build.
// Thread-safety: a PartialFeed is used by one thread at a time.
#ifndef QUILL_BENCH_PARTIAL_LINES_H_
#define QUILL_BENCH_PARTIAL_LINES_H_

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "mixed_lines.h"

namespace QuillBench {

// Ranks 0 .. size - 1 drawn with weight 1 / (rank + 1)^exponent.
class ZipfPool {
 public:
  ZipfPool(uint32_t size, double exponent) : cumulative_(size) {
    double total = 0;
    for (uint32_t r = 0; r < size; ++r) {
      total += 1.0 / std::pow(r + 1.0, exponent);
      cumulative_[r] = total;
    }
    for (double& c : cumulative_) c /= total;
  }
  uint32_t draw(Generator& g) const {
    constexpr uint32_t kSteps = 1u << 30;
    const double u = (g.below(kSteps) + 0.5) / kSteps;
    const auto it = std::lower_bound(cumulative_.begin(), cumulative_.end(), u);
    return static_cast<uint32_t>(
        std::min<size_t>(it - cumulative_.begin(), cumulative_.size() - 1));
  }

 private:
  std::vector<double> cumulative_;
};

// The fields of a line, by number.
enum PartialField : uint32_t { kNumber, kHost, kAddresses, kMacs, kTriple, kPairs, kFieldCount };

// One kind of report: its share of the lines and, per field, the percent of
// its lines that carry the field. For the triple, the percents of its three
// positions (serial, UUID, model) once it is carried.
struct ReportKind {
  const char* name = "";
  uint32_t weight = 1;
  std::array<uint32_t, kFieldCount> percent{};
  std::array<uint32_t, 3> position_percent{100, 100, 100};
  // The pair words this kind uses, as a bit set: 1 "ip", 2 "mac", 4 "user".
  uint32_t pair_words = 1;
};

struct PartialSetting {
  uint32_t number = 0;
  std::vector<ReportKind> kinds;
  double exponent = 1.0;  // of every pool
  std::string describe() const {
    std::string text = "s=" + std::to_string(exponent).substr(0, 4);
    for (const ReportKind& kind : kinds) {
      text += " " + std::string(kind.name) + "(" + std::to_string(kind.weight) + "):";
      for (uint32_t f = 0; f < kFieldCount; ++f) {
        if (kind.percent[f] != 0)
          text += std::to_string(f + 1) + "@" + std::to_string(kind.percent[f]);
        if (kind.percent[f] != 0 && f + 1 < kFieldCount) text += ",";
      }
      if (!text.empty() && text.back() == ',') text.pop_back();
    }
    return text;
  }
};

constexpr std::array<const char*, 3> kPairWords = {"ip", "mac", "user"};

// The setting of `number`: 1 network sensors (a MAC and an ("ip", address)
// pair) beside agents; 2 inventory scans (a triple and a MAC) with models
// shared by thousands; 3 the three kinds of the feeds together; from 4 on,
// two to four kinds drawn from the number, the first always without
// field_1 and field_2.
inline PartialSetting partial_setting(uint32_t number) {
  PartialSetting s;
  s.number = number;
  auto kind = [](const char* name, uint32_t weight, std::array<uint32_t, kFieldCount> percent,
                 uint32_t words = 1) {
    ReportKind k;
    k.name = name;
    k.weight = weight;
    k.percent = percent;
    k.pair_words = words;
    return k;
  };
  const ReportKind sensor = kind("sensor", 5, {0, 0, 30, 95, 0, 90}, 1);
  ReportKind scan = kind("scan", 3, {0, 0, 0, 80, 100, 0});
  scan.position_percent = {90, 70, 100};
  const ReportKind agent = kind("agent", 4, {0, 95, 20, 30, 0, 80}, 4);
  switch (number) {
    case 1:
      s.kinds = {sensor, agent};
      return s;
    case 2:
      s.kinds = {scan, agent};
      s.exponent = 1.1;
      return s;
    case 3:
      s.kinds = {sensor, scan, agent};
      return s;
    default:
      break;
  }
  Generator g(number * 7919ull + 17);
  constexpr std::array<double, 4> kExponents = {0.8, 0.9, 1.0, 1.15};
  s.exponent = kExponents[g.below(kExponents.size())];
  const uint32_t kinds = 2 + g.below(3);
  constexpr std::array<const char*, 4> kNames = {"k1", "k2", "k3", "k4"};
  constexpr std::array<uint32_t, 4> kScalar = {0, 0, 40, 90};
  constexpr std::array<uint32_t, 5> kList = {0, 20, 50, 80, 100};
  for (uint32_t k = 0; k < kinds; ++k) {
    ReportKind r;
    r.name = kNames[k];
    r.weight = 1 + g.below(5);
    const bool unkeyed = k == 0 || g.chance(30);
    r.percent[kNumber] = unkeyed ? 0 : kScalar[g.below(kScalar.size())];
    r.percent[kHost] = unkeyed ? 0 : kScalar[g.below(kScalar.size())];
    for (uint32_t f = kAddresses; f < kFieldCount; ++f) r.percent[f] = kList[g.below(kList.size())];
    if (r.percent[kMacs] + r.percent[kTriple] + r.percent[kPairs] == 0) r.percent[kMacs] = 80;
    for (uint32_t& p : r.position_percent) p = 50 + 10 * g.below(6);
    r.pair_words = 1 + g.below(7);
    s.kinds.push_back(r);
  }
  return s;
}

// Pool sizes: numbers, host names, serials and UUIDs as many as devices,
// drawn by a flatter law than the other values; a few models.
constexpr uint32_t kDevicePool = 80'000;
constexpr uint32_t kValuePool = 60'000;
constexpr uint32_t kModelPool = 300;

class PartialFeed {
 public:
  explicit PartialFeed(uint32_t setting)
      : setting_(partial_setting(setting)),
        g_(setting * 0x51ED27ull + 3),
        devices_(kDevicePool, setting_.exponent * 0.7),
        values_(kValuePool, setting_.exponent),
        models_(kModelPool, setting_.exponent) {
    for (const ReportKind& kind : setting_.kinds) total_weight_ += kind.weight;
  }

  const PartialSetting& setting() const { return setting_; }

  Line next() {
    const ReportKind& kind = pick_kind();
    Line line;
    if (g_.chance(kind.percent[kNumber])) {
      line.has_field_1 = true;
      line.field_1 = 1'000'000 + devices_.draw(g_);
    }
    if (g_.chance(kind.percent[kHost])) line.field_2 = numbered("host-", devices_.draw(g_));
    if (g_.chance(kind.percent[kAddresses])) {
      const uint32_t n = 1 + g_.below(3);
      for (uint32_t k = 0; k < n; ++k) line.field_3.push_back(167'772'160 + values_.draw(g_));
    }
    if (g_.chance(kind.percent[kMacs])) {
      const uint32_t n = 1 + (g_.chance(25) ? 1 : 0);
      for (uint32_t k = 0; k < n; ++k) line.field_4.push_back(numbered("mac-", values_.draw(g_)));
    }
    if (g_.chance(kind.percent[kTriple])) add_triple(kind, line);
    if (g_.chance(kind.percent[kPairs])) add_pairs(kind, line);
    if (!line.has_field_1 && line.field_2.empty() && line.field_3.empty() && line.field_4.empty() &&
        !line.has_field_5 && line.field_6.empty()) {
      line.field_4.push_back(numbered("mac-", values_.draw(g_)));
    }
    return line;
  }

 private:
  const ReportKind& pick_kind() {
    uint32_t at = g_.below(total_weight_);
    for (const ReportKind& kind : setting_.kinds) {
      if (at < kind.weight) return kind;
      at -= kind.weight;
    }
    return setting_.kinds.back();
  }
  void add_triple(const ReportKind& kind, Line& line) {
    std::array<std::string, 3> values = {numbered("SN", devices_.draw(g_)),
                                         numbered("uuid-", devices_.draw(g_)),
                                         numbered("model-", models_.draw(g_))};
    bool any = false;
    for (size_t p = 0; p < 3; ++p) {
      if (!g_.chance(kind.position_percent[p])) continue;
      line.field_5[p] = std::move(values[p]);
      any = true;
    }
    line.has_field_5 = any;
  }
  void add_pairs(const ReportKind& kind, Line& line) {
    const uint32_t n = 1 + (g_.chance(20) ? 1 : 0);
    for (uint32_t k = 0; k < n; ++k) {
      uint32_t word = g_.below(kPairWords.size());
      while (((kind.pair_words >> word) & 1) == 0) word = (word + 1) % kPairWords.size();
      line.field_6.emplace_back(kPairWords[word], numbered("v-", values_.draw(g_)));
    }
  }

  PartialSetting setting_;
  Generator g_;
  ZipfPool devices_;
  ZipfPool values_;
  ZipfPool models_;
  uint32_t total_weight_ = 0;
};

// `count` lines of setting `setting`, pooled or made unique.
inline std::vector<Line> partial_lines(uint32_t setting, uint32_t count, bool unique) {
  PartialFeed feed(setting);
  std::vector<Line> lines;
  lines.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    Line line = feed.next();
    lines.push_back(unique ? made_unique(std::move(line), i) : std::move(line));
  }
  return lines;
}

// Record `n` of a hub that only a tuple tells apart: no field_1 or field_2,
// and only a triple (its own serial at position 0, one model for all at
// position 2) or only a pair (its own user at position 0, one domain for
// all at position 1). With !hub, the shared value is made the record's own.
inline Line tuple_hub_line(uint32_t n, bool triple, bool hub) {
  Line line;
  const std::string own = std::to_string(n);
  if (triple) {
    line.has_field_5 = true;
    line.field_5 = {"SN" + own, "", hub ? std::string("model-T14") : "model-" + own};
  } else {
    line.field_6.emplace_back("user-" + own, hub ? std::string("CORP") : "CORP-" + own);
  }
  return line;
}

}  // namespace QuillBench

#endif  // QUILL_BENCH_PARTIAL_LINES_H_
