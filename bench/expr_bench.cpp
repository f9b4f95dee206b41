// A typical provider override (keep the Hong Kong proxies, rename them) over
// 10,000 proxies through the override language, against the same work written
// directly in C++ on RE2 (the floor).
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include "config/expr/override_expr.h"
#include "config/expr/regexp.h"

namespace {

using vx::expr::YamlValue;

// Times an override program, and the translation of single regex patterns, each next to plain RE2
// doing the equivalent work. The two override benchmarks share this document of 10,000 proxies,
// where the region cycles with i % 4, so 2,500 names start with HK-. Both copy the document inside
// the timed loop, because the rename changes it and a second pass over the result would find
// nothing to keep. The count of 10,000 is repeated in their item totals and must change together
// with the loop here.
YamlValue sample_proxies() {
  YamlValue list = YamlValue::sequence();
  const char* regions[] = {"HK", "JP", "US", "SG"};
  for (int i = 0; i < 10000; ++i) {
    YamlValue p = YamlValue::mapping();
    std::string name = regions[i % 4];
    name.append("-").append(std::to_string(i)).append(" Premium");
    std::string server = "s";
    server.append(std::to_string(i)).append(".example.net");
    p.insert("name", YamlValue::string(std::move(name)));
    p.insert("type", YamlValue::string(i % 3 == 0 ? "vmess" : "ss"));
    p.insert("server", YamlValue::string(std::move(server)));
    p.insert("port", YamlValue::integer(10000 + i));
    p.insert("udp", YamlValue::boolean(i % 2 == 0));
    list.items().push_back(std::move(p));
  }
  YamlValue doc = YamlValue::mapping();
  doc.insert("proxies", std::move(list));
  return doc;
}

// The filter has to run first, since a renamed entry no longer starts with HK-. For example, "HK-4
// Premium" becomes "香港 4 [Premium]". The backslashes are escaped twice, once for C++ and once for
// the string inside the program, so the regex finally sees \d and \w.
constexpr const char* kProgram =
    ".proxies |= filter(.name | test(\"^HK-\")) | "
    ".proxies[].name |= sub(\"^HK-(\\\\d+) (\\\\w+)$\"; \"香港 $1 [$2]\")";

void BM_OverrideFilterRename(benchmark::State& state) {
  // Parsed once before the loop, so only applying the program is timed.
  auto program = vx::expr::parse_override_program(kProgram);
  if (!program.ok()) {
    state.SkipWithError(program.error().message.c_str());
    return;
  }
  const YamlValue input = sample_proxies();
  for (auto _ : state) {
    YamlValue doc = input;
    auto s = vx::expr::apply_override_program(*program, doc);
    if (!s.ok()) state.SkipWithError(s.error().message.c_str());
    benchmark::DoNotOptimize(doc);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_OverrideFilterRename)->Unit(benchmark::kMillisecond);

// The floor: the same filter and rename by hand, one compile per pattern.
void BM_OverrideFilterRenameFloorRe2(benchmark::State& state) {
  const YamlValue input = sample_proxies();
  for (auto _ : state) {
    YamlValue doc = input;
    // Both patterns are built inside the loop, so their compilation is part of the floor's time.
    RE2 keep("^HK-");
    RE2 rename("^HK-(\\d+) (\\w+)$");
    auto& items = doc.find("proxies")->items();
    vx::expr::YamlSequence kept;
    for (auto& p : items) {
      // Only matching entries are moved out; the rest stay in items and are dropped when kept
      // replaces it below. The result of find is used unchecked because sample_proxies gives each
      // entry a name.
      if (RE2::PartialMatch(p.find("name")->as_string(), keep)) kept.push_back(std::move(p));
    }
    // The pattern is anchored at both ends, so GlobalReplace rewrites a name at most once. RE2
    // writes groups as \1 where the override program has $1.
    for (auto& p : kept) RE2::GlobalReplace(&p.find("name")->as_string(), rename, "香港 \\1 [\\2]");
    items = std::move(kept);
    benchmark::DoNotOptimize(doc);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_OverrideFilterRenameFloorRe2)->Unit(benchmark::kMillisecond);

// Pattern translation (fold closure of a Unicode class) against a raw RE2 compile.
void BM_TranslateFoldedLetterClass(benchmark::State& state) {
  for (auto _ : state) {
    auto re = vx::expr::translate_override_regex("(?i)\\pL+");
    benchmark::DoNotOptimize(re);
  }
}
BENCHMARK(BM_TranslateFoldedLetterClass)->Unit(benchmark::kMicrosecond);

void BM_TranslateFoldedLetterClassFloorRe2(benchmark::State& state) {
  for (auto _ : state) {
    // RE2 compiles in its constructor, so building the object is the work being measured.
    RE2 re("(?i)\\pL+");
    benchmark::DoNotOptimize(re.ok());
  }
}
BENCHMARK(BM_TranslateFoldedLetterClassFloorRe2)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// Uses the rename pattern from the override benchmarks, which has no case folding and no Unicode
// class, so it shows what translation costs on an ordinary short pattern.
void BM_TranslateSmallPattern(benchmark::State& state) {
  for (auto _ : state) {
    auto re = vx::expr::translate_override_regex("^HK-(\\d+) (\\w+)$");
    benchmark::DoNotOptimize(re);
  }
}
BENCHMARK(BM_TranslateSmallPattern)->Unit(benchmark::kMicrosecond);

void BM_TranslateSmallPatternFloorRe2(benchmark::State& state) {
  for (auto _ : state) {
    RE2 re("^HK-(\\d+) (\\w+)$");
    benchmark::DoNotOptimize(re.ok());
  }
}
BENCHMARK(BM_TranslateSmallPatternFloorRe2)->Unit(benchmark::kMicrosecond);

}  // namespace
