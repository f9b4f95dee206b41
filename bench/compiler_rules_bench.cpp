// Line editors of the compiled text on a 50,000-line document, beside the
// floor of one linear copy of the text and the fair floor of the same work
// done bare: the text cut at its line feeds with memchr and joined again into
// a new string. The ACL reader on a 100,000-line file beside the floor of one
// scan for its line feeds and the fair floor of its own string building (the
// sanitised text written line by line, then one string per entry). No path
// may be quadratic: the 4x and 16x runs show the growth.
#include <benchmark/benchmark.h>

#include <cstring>

#include <re2/re2.h>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_support.h"
#include "config/compiler/acl.h"
#include "config/compiler/mitm.h"
#include "config/compiler/section_writers.h"

namespace {

using namespace vx::compiler;

// About `scale` x 50,000 lines: proxies, listeners and rules.
std::string compiled_text(int scale) {
  std::string text = "mode: rule\nexternal-controller: 127.0.0.1:9090\nsecret: s\nprofile:\n  store-fake-ip: true\n";
  text += "tun:\n  enable: false\n  stack: system\nlisteners:\n";
  for (int i = 0; i < 1000 * scale; ++i) {
    text.append("  - name: in-").append(std::to_string(i)).append("\n    type: http\n    listen: 127.0.0.1\n    port: ");
    text.append(std::to_string(10000 + i % 50000)).append("\n");
  }
  text += "proxies:\n";
  for (int i = 0; i < 5000 * scale; ++i) {
    std::string n = std::to_string(i);
    text.append("  - name: node-").append(n).append("\n    type: vmess\n    server: s").append(n);
    text.append(".test\n    port: 443\n    preconnect:\n      enabled: true\n      capacity: 1\n");
  }
  text += "rules:\n";
  for (int i = 0; i < 11000 * scale; ++i) text.append("  - DOMAIN-SUFFIX,d").append(std::to_string(i)).append(".test,PROXY\n");
  return text;
}

const std::string& text_of(int scale) { return vx::bench::sized_text<compiled_text>(scale); }

// The lines of a text as views into it, cut with memchr.
std::vector<std::string_view> memchr_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    const char* stop = nl == nullptr ? end : nl;
    lines.emplace_back(p, static_cast<std::size_t>(stop - p));
    p = stop + 1;
  }
  return lines;
}

void BM_FloorCopyText(benchmark::State& state) {
  const std::string& text = text_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string copy(text);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FloorCopyText)->Arg(1)->Arg(4)->Arg(16);

void BM_FloorSplitJoinViews(benchmark::State& state) {
  const std::string& text = text_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::vector<std::string_view> lines = memchr_lines(text);
    std::string out;
    out.reserve(text.size() + 1);
    for (std::string_view line : lines) out.append(line).push_back('\n');
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FloorSplitJoinViews)->Arg(1)->Arg(4)->Arg(16);

template <typename Edit>
void run_editor(benchmark::State& state, Edit edit) {
  const std::string& text = text_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto out = edit(text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_SplitJoinLines(benchmark::State& state) {
  run_editor(state, [](const std::string& t) { return join_yaml_lines(split_yaml_lines(t)); });
}
BENCHMARK(BM_SplitJoinLines)->Arg(1)->Arg(4)->Arg(16);

void BM_PatchGeneralSection(benchmark::State& state) {
  run_editor(state, [](const std::string& t) {
    return patch_general_section(t, true, "mixed", false, DesktopProxyPorts{7890, 7891, 7892}).value();
  });
}
BENCHMARK(BM_PatchGeneralSection)->Arg(1)->Arg(4)->Arg(16);

void BM_EditProxyItems(benchmark::State& state) {
  run_editor(state, [](const std::string& t) { return edit_proxy_items(t, true).value(); });
}
BENCHMARK(BM_EditProxyItems)->Arg(1)->Arg(4)->Arg(16);

void BM_SetTunDevice(benchmark::State& state) {
  run_editor(state, [](const std::string& t) { return set_tun_device_id(t, std::string("fd://9")); });
}
BENCHMARK(BM_SetTunDevice)->Arg(1)->Arg(4)->Arg(16);

void BM_MitmListenerBindings(benchmark::State& state) {
  run_editor(state, [](const std::string& t) {
    MitmListenerBindings bindings;
    for (int i = 0; i < 1000; i += 2) bindings[std::string("in-").append(std::to_string(i))] = "corp";
    EditedLines lines(t);
    (void)apply_mitm_listener_bindings(lines, bindings);
    return lines.join();
  });
}
BENCHMARK(BM_MitmListenerBindings)->Arg(1)->Arg(4)->Arg(16);

std::string acl_text(int scale) {
  std::string text = "[proxy_all]\n[bypass_list]\n";
  for (int i = 0; i < 25000 * scale; ++i) {
    std::string n = std::to_string(i);
    text.append("d").append(n).append(".example.cn\n||s").append(n).append(".test\n10.");
    text.append(std::to_string(i % 256)).append(".0.0/16\ngeosite:g").append(std::to_string(i % 100)).append("\n");
  }
  return text;
}

const std::string& acl_of(int scale) { return vx::bench::sized_text<acl_text>(scale); }

void BM_FloorScanAclLines(benchmark::State& state) {
  const std::string& text = acl_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::size_t lines = 0;
    for (const char* p = text.data(); (p = static_cast<const char*>(std::memchr(p, '\n', text.data() + text.size() - p)));
         ++p) {
      ++lines;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FloorScanAclLines)->Arg(1)->Arg(4)->Arg(16);

void BM_AclSanitiseReadCompile(benchmark::State& state) {
  const std::string& text = acl_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto acl = sanitize_and_compile_acl_text(text);
    benchmark::DoNotOptimize(acl);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_AclSanitiseReadCompile)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

// Fair floor: what the sanitiser and the reader must build, done bare. The
// sanitised text is written line by line, then cut again and each entry
// copied into a string of its own, as the compiled rules hold them.
void BM_FloorAclLinesAndEntries(benchmark::State& state) {
  const std::string& text = acl_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string sanitised;
    sanitised.reserve(text.size() + text.size() / 4);
    for (std::string_view line : memchr_lines(text)) sanitised.append(line).push_back('\n');
    std::vector<std::string> entries;
    for (std::string_view line : memchr_lines(sanitised)) entries.emplace_back(line);
    benchmark::DoNotOptimize(entries.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FloorAclLinesAndEntries)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

// Lines that stay regular expressions are compiled by the engine: the floor is
// RE2 compiling the same patterns directly.
std::string regex_acl_lines() {
  std::string text = "[reject_list]\n";
  for (int i = 0; i < 2000; ++i) text.append("^ad[0-9]+\\.host").append(std::to_string(i)).append("\\.test$\n");
  return text;
}

void BM_AclRegexLines(benchmark::State& state) {
  std::string text = regex_acl_lines();
  for (auto _ : state) {
    auto acl = compile_acl_text(text);
    benchmark::DoNotOptimize(acl);
  }
}
BENCHMARK(BM_AclRegexLines)->Unit(benchmark::kMillisecond);

void BM_AclRegexLinesFloorRe2(benchmark::State& state) {
  std::string text = regex_acl_lines();
  for (auto _ : state) {
    std::size_t ok = 0;
    std::size_t start = text.find('\n') + 1;
    while (start < text.size()) {
      std::size_t nl = text.find('\n', start);
      RE2 re(re2::StringPiece(text.data() + start, nl - start));
      ok += re.ok();
      start = nl + 1;
    }
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_AclRegexLinesFloorRe2)->Unit(benchmark::kMillisecond);

void BM_WriteRulesSection(benchmark::State& state) {
  auto acl = compile_acl_text(sanitize_acl_text(acl_of(static_cast<int>(state.range(0))))).value();
  for (auto _ : state) {
    auto rules = write_rules_section(acl, "rule", true, {25}, {}, {}, {}, {});
    benchmark::DoNotOptimize(rules);
  }
}
BENCHMARK(BM_WriteRulesSection)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace
