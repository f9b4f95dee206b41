// Listener entries from arbitrary YAML: every entry gives one record or
// exactly one message. A password written as the bare number 918273645 is
// never echoed: when that number stands only under password keys, no
// message may contain it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/model/listeners.h"
#include "yaml/yaml_text.h"

namespace {

constexpr std::string_view kMarker = "918273645";

// Counts the values that hold the marker, one per value however often it occurs there. Any hit in
// other means a message may rightly quote the number.
struct MarkerCount {
  int secret = 0;
  int other = 0;
};

bool is_secret_key(const vx::yaml::YamlValue& key) {
  return key.is_string() && (key.text() == "password" || key.text() == "user-pass" || key.text() == "user_pass" ||
                             key.text() == "obfs-password" || key.text() == "private-key");
}

// under_secret reaches only the direct value of a secret key. Sequence items, tagged inner values
// and mapping keys start again at false, so "password: [918273645]" counts as other, and so does a
// quoted password. The match is by substring: 19182736450 counts too.
void count(const vx::yaml::YamlValue& v, bool under_secret, MarkerCount& c) {
  using vx::yaml::YamlKind;
  switch (v.kind()) {
    case YamlKind::kUnsigned:
      if (std::to_string(v.as_unsigned()).find(kMarker) != std::string::npos) (under_secret ? c.secret : c.other)++;
      break;
    case YamlKind::kNegative:
      if (std::to_string(v.as_negative()).find(kMarker) != std::string::npos) c.other++;
      break;
    case YamlKind::kBigInteger:
      if (v.text().find(kMarker) != std::string::npos) (under_secret && v.is_non_negative_integer() ? c.secret : c.other)++;
      break;
    case YamlKind::kFloat:
    case YamlKind::kBool:
    case YamlKind::kNull:
      break;
    case YamlKind::kString:
    case YamlKind::kTagged:
      if (v.text().find(kMarker) != std::string::npos) c.other++;
      if (v.is_tagged()) count(v.inner(), false, c);
      break;
    case YamlKind::kSequence:
      for (const auto& item : v.items()) count(item, false, c);
      break;
    case YamlKind::kMapping:
      for (const auto& pair : v.pairs()) {
        count(pair.first, false, c);
        count(pair.second, is_secret_key(pair.first), c);
      }
      break;
  }
}

// Failure is the only case with something to verify; an accepted entry returns at once.
void check(const vx::yaml::YamlValue& entry, bool marker_is_secret) {
  auto r = vx::config::inbound::read_inbound_listener_entry(entry);
  if (r.ok()) return;
  const auto& e = r.error();
  if (e.message.empty() || e.code != "invalid_config") std::abort();
  if (marker_is_secret && e.message.find(kMarker) != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = vx::yaml::parse_yaml_text(text);
  if (!tree.ok()) return 0;
  const vx::yaml::YamlValue& root = tree.value();
  MarkerCount c;
  count(root, false, c);
  // "password: 918273645" alone gives 1 and 0, so the echo check is on. With "port: 918273645"
  // beside it the counts are 1 and 1 and it is off, since a message could be quoting the port.
  const bool marker_is_secret = c.secret > 0 && c.other == 0;
  check(root, marker_is_secret);
  if (root.is_sequence()) {
    // The flag comes from the whole document, so a marker outside a password in one item turns the
    // echo check off for its siblings as well.
    for (const auto& item : root.items()) check(item, marker_is_secret);
  }
  return 0;
}
