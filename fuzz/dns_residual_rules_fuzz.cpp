// Residual rules configure the overseas classification or fail with one
// message and leave the state as it was; classification never fails.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "net/dns/internal/overseas.h"
#include "rule_sets/rule_set.h"
#include "fuzz/fuzz_temp_folder.h"

namespace {

const std::string& rule_set_path() {
  // Never destroyed, so the exit handler can still read it.
  static const std::string* path = [] {
    auto* p = new std::string((fuzz_temp_path("vx-fuzz-geosite") / "geosite.mrs").string());
    vx::rules::MrsDomainSet set;
    set.patterns = {"+.cn.example", "exact.test"};
    std::ofstream(*p, std::ios::binary) << vx::rules::encode_mrs(set);
    return p;
  }();
  return *path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string rules(reinterpret_cast<const char*>(data), size);
  const bool was_ready = vx::dns::overseas_route_ready();
  auto response = vx::dns::configure_overseas_route(rule_set_path(), rules);
  if (response.ok != !response.error.has_value()) std::abort();
  if (!response.ok && response.ready != was_ready) std::abort();
  if (response.ok && !response.reloaded) std::abort();
  for (const char* name : {"www.cn.example", "exact.test", "abc.example.org", ""}) {
    if (response.ready && !vx::dns::is_overseas_domain(name).has_value()) std::abort();
  }
  vx::dns::is_overseas_domain(rules);
  return 0;
}
