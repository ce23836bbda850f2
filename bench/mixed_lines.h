// Seeded generators of entity lines for the benchmarks, shared by the
// in-process store benchmarks and bench/gen_lines (which writes them as JSON
// lines for `quill resolve`).
//
// Pooled lines draw their values from pools, as real data does: users in
// field_2 (60,000), host names in field_4 (50,000), ("ip", address) pairs in
// field_6 (70,000), a few ports in field_3 and (first, last, domain) name
// triples in field_5. Unique lines have the same shape, line for line, with
// every value made unique (pair keys and triple positions included).
//
// The generator is a 64-bit xorshift*, and every draw takes a remainder, so
// the same seed gives the same lines on every platform.
// Thread-safety: a Generator is used by one thread at a time.
#ifndef QUILL_BENCH_MIXED_LINES_H_
#define QUILL_BENCH_MIXED_LINES_H_

#include <array>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quill/entities/concrete_entity.h"

namespace QuillBench {

struct Line {
  bool has_field_1 = false;
  uint32_t field_1 = 0;
  std::string field_2;  // empty: not set
  std::vector<uint32_t> field_3;
  std::vector<std::string> field_4;
  bool has_field_5 = false;
  std::array<std::string, 3> field_5;  // an empty string: no value at that position
  std::vector<std::pair<std::string, std::string>> field_6;
};

constexpr uint32_t kUserPool = 60'000;
constexpr uint32_t kHostPool = 50'000;
constexpr uint32_t kAddressPool = 70'000;
constexpr uint32_t kPorts[] = {22, 53, 80, 443, 3389, 8080};
constexpr uint32_t kFirstNames = 400;
constexpr uint32_t kLastNames = 2'000;
constexpr uint32_t kDomains = 12;

class Generator {
 public:
  explicit Generator(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}

  // 0 .. bound - 1.
  uint32_t below(uint32_t bound) { return static_cast<uint32_t>(next() % bound); }
  bool chance(uint32_t percent) { return below(100) < percent; }

 private:
  uint64_t next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545F4914F6CDD1Dull;
  }
  uint64_t state_;
};

inline std::string numbered(const char* prefix, uint32_t n) { return prefix + std::to_string(n); }

inline std::string address_of(uint32_t n) {
  return "10." + std::to_string((n >> 16) & 0xFF) + "." + std::to_string((n >> 8) & 0xFF) + "." +
         std::to_string(n & 0xFF);
}

// The next line of the pooled sequence.
inline Line pooled_line(Generator& g) {
  Line line;
  if (g.chance(90)) line.field_2 = numbered("user-", g.below(kUserPool)) + "@corp.example";
  if (g.chance(50)) {
    line.field_3.push_back(kPorts[g.below(std::size(kPorts))]);
    if (g.chance(30)) line.field_3.push_back(kPorts[g.below(std::size(kPorts))]);
  }
  if (g.chance(80)) {
    line.field_4.push_back(numbered("host-", g.below(kHostPool)));
    if (g.chance(25)) line.field_4.push_back(numbered("host-", g.below(kHostPool)));
  }
  if (g.chance(20)) {
    line.has_field_5 = true;
    line.field_5 = {numbered("first-", g.below(kFirstNames)),
                    numbered("last-", g.below(kLastNames)), numbered("domain-", g.below(kDomains))};
  }
  if (g.chance(70)) {
    line.field_6.emplace_back("ip", address_of(g.below(kAddressPool)));
    if (g.chance(20)) line.field_6.emplace_back("ip", address_of(g.below(kAddressPool)));
  }
  if (line.field_2.empty() && line.field_4.empty() && line.field_6.empty()) {
    line.field_2 = numbered("user-", g.below(kUserPool)) + "@corp.example";
  }
  return line;
}

// `line` with every value made unique to line `index`: strings gain "#index",
// numbers are replaced by numbers no other line has.
inline Line made_unique(Line line, uint32_t index) {
  std::string tag(1, '#');
  tag += std::to_string(index);
  if (line.has_field_1) line.field_1 = 1'000'000'000 + index;
  if (!line.field_2.empty()) line.field_2 += tag;
  for (size_t k = 0; k < line.field_3.size(); ++k) {
    line.field_3[k] = 100'000 + index * 4 + static_cast<uint32_t>(k);
  }
  for (std::string& host : line.field_4) host += tag;
  if (line.has_field_5) {
    for (std::string& part : line.field_5) {
      if (!part.empty()) part += tag;
    }
  }
  for (auto& pair : line.field_6) {
    pair.first += tag;
    pair.second += tag;
  }
  return line;
}

// `count` lines from `seed`, pooled or made unique.
inline std::vector<Line> mixed_lines(uint32_t count, uint64_t seed, bool unique) {
  Generator g(seed);
  std::vector<Line> lines;
  lines.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    Line line = pooled_line(g);
    lines.push_back(unique ? made_unique(std::move(line), i) : std::move(line));
  }
  return lines;
}

// Device `n` of a hub: its own field_1 and field_2, and one triple position
// and one pair key that every device shares (`hub`), or none (`!hub`).
inline Line hub_line(uint32_t n, bool hub) {
  Line line;
  const std::string own = std::to_string(n);
  line.has_field_1 = true;
  line.field_1 = 1'000'000 + n;
  line.field_2 = "device-" + own;
  line.has_field_5 = true;
  line.field_5 = {hub ? std::string("fleet") : "fleet-" + own, "model-" + own, "site-" + own};
  line.field_6.emplace_back(hub ? std::string("ip") : "ip-" + own, address_of(n));
  return line;
}

inline std::unique_ptr<ZOR::Quill::Entities::ConcreteEntity> to_entity(const Line& line) {
  namespace F = ZOR::Quill::Fields;
  auto entity = std::make_unique<ZOR::Quill::Entities::ConcreteEntity>();
  if (line.has_field_1) entity->field<0>().set_value(line.field_1);
  if (!line.field_2.empty()) entity->field<1>().set_value(line.field_2);
  for (uint32_t port : line.field_3) {
    F::PrimitiveField element;
    element.set_value(port);
    entity->field<2>().add(element);
  }
  for (const std::string& host : line.field_4) {
    F::StringField element;
    element.set_value(host);
    entity->field<3>().add(std::move(element));
  }
  if (line.has_field_5) {
    for (size_t p = 0; p < 3; ++p) {
      if (!line.field_5[p].empty()) entity->field<4>().elements[p].set_value(line.field_5[p]);
    }
  }
  for (const auto& [key, value] : line.field_6) {
    F::PairField pair;
    pair.elements[0].set_value(key);
    pair.elements[1].set_value(value);
    entity->field<5>().add(std::move(pair));
  }
  return entity;
}

inline void append_json_string(std::string& out, const std::string& text) {
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// "[" + each item written by `write` + "]", comma separated.
template <typename Items, typename Write>
void append_json_array(std::string& out, const Items& items, Write write) {
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    write(out, item);
  }
  out += ']';
}

// One JSON line as `quill resolve` reads it, without the newline.
inline std::string to_json(const Line& line) {
  std::string out = "{";
  auto key = [&out](const char* name) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += name;
    out += "\":";
  };
  auto number = [](std::string& to, uint32_t n) { to += std::to_string(n); };
  auto pair = [](std::string& to, const std::pair<std::string, std::string>& p) {
    to += '[';
    append_json_string(to, p.first);
    to += ',';
    append_json_string(to, p.second);
    to += ']';
  };
  if (line.has_field_1) {
    key("field_1");
    number(out, line.field_1);
  }
  if (!line.field_2.empty()) {
    key("field_2");
    append_json_string(out, line.field_2);
  }
  if (!line.field_3.empty()) {
    key("field_3");
    append_json_array(out, line.field_3, number);
  }
  if (!line.field_4.empty()) {
    key("field_4");
    append_json_array(out, line.field_4, append_json_string);
  }
  if (line.has_field_5) {
    key("field_5");
    append_json_array(out, line.field_5, [](std::string& to, const std::string& part) {
      if (part.empty()) {
        to += "null";
      } else {
        append_json_string(to, part);
      }
    });
  }
  if (!line.field_6.empty()) {
    key("field_6");
    append_json_array(out, line.field_6, pair);
  }
  out += '}';
  return out;
}

}  // namespace QuillBench

#endif  // QUILL_BENCH_MIXED_LINES_H_
