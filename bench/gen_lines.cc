// Writes seeded entity lines as JSON, one per line, for `quill resolve`.
// Usage: gen_lines KIND LINES [SEED]
//   pooled          lines whose values come from shared pools (bench/mixed_lines.h)
//   unique          the same lines with every value made unique
//   hub             devices that share one triple position and one pair key
//   distinct        the same devices with nothing shared
//   partial         partial reports of setting SEED (bench/partial_lines.h)
//   partial-unique  the same lines with every value made unique
//   triple-hub, pair-hub   records that only a triple or only a pair tells
//                   apart, sharing one model or one domain
//   triple-own, pair-own   the same records with nothing shared
//   describe        prints setting SEED's kinds instead of lines
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mixed_lines.h"
#include "partial_lines.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: gen_lines KIND LINES [SEED] (see bench/gen_lines.cc)\n");
    return 2;
  }
  const std::string kind = argv[1];
  const auto count = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const uint64_t seed = argc == 4 ? std::strtoull(argv[3], nullptr, 10) : 1;
  auto write = [](const QuillBench::Line& line) {
    const std::string out = QuillBench::to_json(line) + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
  };
  if (kind == "pooled" || kind == "unique") {
    for (const QuillBench::Line& line : QuillBench::mixed_lines(count, seed, kind == "unique")) {
      write(line);
    }
  } else if (kind == "hub" || kind == "distinct") {
    for (uint32_t n = 0; n < count; ++n) write(QuillBench::hub_line(n, kind == "hub"));
  } else if (kind == "partial" || kind == "partial-unique") {
    const auto setting = static_cast<uint32_t>(seed);
    for (const QuillBench::Line& line :
         QuillBench::partial_lines(setting, count, kind == "partial-unique")) {
      write(line);
    }
  } else if (kind == "triple-hub" || kind == "triple-own" || kind == "pair-hub" ||
             kind == "pair-own") {
    const bool triple = kind.rfind("triple", 0) == 0;
    const bool hub = kind.size() > 4 && kind.substr(kind.size() - 3) == "hub";
    for (uint32_t n = 0; n < count; ++n) write(QuillBench::tuple_hub_line(n, triple, hub));
  } else if (kind == "describe") {
    std::printf("%s\n",
                QuillBench::partial_setting(static_cast<uint32_t>(seed)).describe().c_str());
  } else {
    std::fprintf(stderr, "gen_lines: unknown kind %s\n", kind.c_str());
    return 2;
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
