// Line editors of the compiled text on a 50,000-line document, beside the
// floor of one linear copy of the text; the ACL reader on a 100,000-line file
// beside the floor of one scan for its line feeds. No editor may be quadratic:
// the 2x size runs show the growth.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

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
    text += "  - name: in-" + std::to_string(i) + "\n    type: http\n    listen: 127.0.0.1\n    port: " +
            std::to_string(10000 + i % 50000) + "\n";
  }
  text += "proxies:\n";
  for (int i = 0; i < 5000 * scale; ++i) {
    text += "  - name: node-" + std::to_string(i) + "\n    type: vmess\n    server: s" + std::to_string(i) +
            ".test\n    port: 443\n    preconnect:\n      enabled: true\n      capacity: 1\n";
  }
  text += "rules:\n";
  for (int i = 0; i < 11000 * scale; ++i) text += "  - DOMAIN-SUFFIX,d" + std::to_string(i) + ".test,PROXY\n";
  return text;
}

const std::string& text_of(int scale) {
  static const std::string one = compiled_text(1);
  static const std::string two = compiled_text(2);
  return scale == 1 ? one : two;
}

void BM_FloorCopyText(benchmark::State& state) {
  const std::string& text = text_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string copy(text);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FloorCopyText)->Arg(1)->Arg(2);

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
BENCHMARK(BM_SplitJoinLines)->Arg(1)->Arg(2);

void BM_PatchGeneralSection(benchmark::State& state) {
  run_editor(state, [](const std::string& t) {
    return patch_general_section(t, true, "mixed", false, DesktopProxyPorts{7890, 7891, 7892}).value();
  });
}
BENCHMARK(BM_PatchGeneralSection)->Arg(1)->Arg(2);

void BM_EditProxyItems(benchmark::State& state) {
  run_editor(state, [](const std::string& t) { return edit_proxy_items(t, true).value(); });
}
BENCHMARK(BM_EditProxyItems)->Arg(1)->Arg(2);

void BM_SetTunDevice(benchmark::State& state) {
  run_editor(state, [](const std::string& t) { return set_tun_device_id(t, std::string("fd://9")); });
}
BENCHMARK(BM_SetTunDevice)->Arg(1)->Arg(2);

void BM_ReadAndReplaceRules(benchmark::State& state) {
  run_editor(state, [](const std::string& t) {
    auto rules = read_rules_block(t).value();
    return replace_rules_block(t, with_no_resolve_all(rules));
  });
}
BENCHMARK(BM_ReadAndReplaceRules)->Arg(1)->Arg(2);

void BM_MitmListenerBindings(benchmark::State& state) {
  run_editor(state, [](const std::string& t) {
    MitmListenerBindings bindings;
    for (int i = 0; i < 1000; i += 2) bindings["in-" + std::to_string(i)] = "corp";
    Lines lines = split_yaml_lines(t);
    (void)apply_mitm_listener_bindings(lines, bindings);
    return join_yaml_lines(lines);
  });
}
BENCHMARK(BM_MitmListenerBindings)->Arg(1)->Arg(2);

std::string acl_text(int scale) {
  std::string text = "[proxy_all]\n[bypass_list]\n";
  for (int i = 0; i < 25000 * scale; ++i) {
    text += "d" + std::to_string(i) + ".example.cn\n||s" + std::to_string(i) + ".test\n10." + std::to_string(i % 256) +
            ".0.0/16\ngeosite:g" + std::to_string(i % 100) + "\n";
  }
  return text;
}

const std::string& acl_of(int scale) {
  static const std::string one = acl_text(1);
  static const std::string two = acl_text(2);
  return scale == 1 ? one : two;
}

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
BENCHMARK(BM_FloorScanAclLines)->Arg(1)->Arg(2);

void BM_AclSanitiseReadCompile(benchmark::State& state) {
  const std::string& text = acl_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto acl = compile_acl_text(sanitize_acl_text(text));
    benchmark::DoNotOptimize(acl);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_AclSanitiseReadCompile)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_WriteRulesSection(benchmark::State& state) {
  auto acl = compile_acl_text(sanitize_acl_text(acl_of(static_cast<int>(state.range(0))))).value();
  for (auto _ : state) {
    auto rules = write_rules_section(acl, "rule", true, {25}, {}, {}, {}, {});
    benchmark::DoNotOptimize(rules);
  }
}
BENCHMARK(BM_WriteRulesSection)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
