// Independent checks of the outbound value forms against Python: UUID texts
// against the uuid module (accepted forms only, as it is looser on rejects)
// and bandwidth texts against float() with the suffix arithmetic redone there.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/model/outbounds.h"
#include "platform/process.h"

namespace vx::config::outbound {
namespace {

using nlohmann::json;

// An outcome that is not ok gives a null json, and output that does not parse gives a discarded
// value, since parse is told not to throw. Neither is an array, so the callers' is_array assertion
// ends the test before a case is read. A non-zero exit code records a failure but still lets the
// output be parsed.
json run_python(const std::string& script) {
  platform::ProcessSpec spec;
  spec.program = "/usr/bin/python3";
  spec.arguments = {"-c", script};
  spec.capture_output = true;
  auto outcome = platform::run_process(spec, std::chrono::seconds(60));
  EXPECT_TRUE(outcome.ok());
  if (!outcome.ok()) return json();
  EXPECT_EQ(outcome.value().exit_code, 0) << outcome.value().standard_error;
  return json::parse(outcome.value().standard_output, nullptr, false);
}

// Lowercase with two digits for each byte, as Python's bytes.hex() writes them, so the texts
// compare directly: 0x0a gives "0a".
std::string hex(const std::array<std::uint8_t, 16>& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

TEST(OutboundPython, UuidFormsGiveTheBytesOfPythonUuid) {
  // i % 4 picks the form and i % 3 == 0 asks for uppercase, so within 12 cases each form comes
  // both ways. The urn prefix is put back in lowercase because accepted_uuid matches it by exact
  // case.
  const char* script = R"(
import json, random, uuid
random.seed(7)
out = []
for i in range(400):
    u = uuid.UUID(int=random.getrandbits(128))
    forms = [u.hex, str(u), '{' + str(u) + '}', 'urn:uuid:' + str(u)]
    text = forms[i % 4]
    if i % 3 == 0: text = text.upper().replace('URN:UUID:', 'urn:uuid:')
    out.append([text, uuid.UUID(text).bytes.hex()])
print(json.dumps(out))
)";
  json cases = run_python(script);
  ASSERT_TRUE(cases.is_array());
  ASSERT_EQ(cases.size(), 400u);
  for (const json& c : cases) {
    std::string text = c[0].get<std::string>();
    auto ours = parse_uuid_text(text);
    ASSERT_TRUE(ours.ok()) << text << " " << ours.error().message;
    EXPECT_EQ(hex(ours.value()), c[1].get<std::string>()) << text;
  }
}

TEST(OutboundPython, BandwidthTextsAgreeWithPythonFloat) {
  // Texts from a small grammar (signs, points, exponents, suffixes, blanks,
  // stray letters); Python says what each must give.
  const char* script = R"(
import json, math, random
random.seed(11)
pieces = ['0', '1', '7', '12', '100', '1.5', '.5', '2.5', '0.4', '3.', '1e3', '1E-2', '2.5e+1', '1e19', '1e20',
          '18446744073709551615', '18446744073709551616', '1e400', 'inf', 'nan', 'x', '', '1.2.3', '--1', 'e5']
blanks = ['', ' ', '\t', '\u00a0', '  ']
suffixes = ['', 'k', 'K', 'm', 'M', 'g', 'G', 'KB', 'b']
mult = {'': 1, 'k': 1024, 'K': 1024, 'm': 1048576, 'M': 1048576, 'g': 1073741824, 'G': 1073741824}
def expect(number, suffix):
    if suffix not in mult: return 'invalid'
    if suffix == '' and not (number and number[-1].isdigit()): return 'invalid'
    try:
        x = float(number)
    except ValueError:
        return 'invalid'
    x *= mult[suffix]
    if math.isnan(x) or math.isinf(x) or x < 0 or x > 2.0**64: return 'range'
    f = math.floor(x)
    r = f + 1 if x - f >= 0.5 else f
    return str(min(int(r), 2**64 - 1))
out = []
for i in range(3000):
    sign = random.choice(['', '', '-', '+'])
    number = sign + random.choice(pieces)
    suffix = random.choice(suffixes)
    text = random.choice(blanks) + number + random.choice(blanks[:3]) + suffix + random.choice(blanks)
    out.append([text, expect(number, suffix)])
print(json.dumps(out))
)";
  json cases = run_python(script);
  ASSERT_TRUE(cases.is_array());
  for (const json& c : cases) {
    std::string text = c[0].get<std::string>();
    std::string expected = c[1].get<std::string>();
    auto ours = read_bandwidth_value(text);
    // The message prefix tells the two failures apart, and an error without it counts as "range".
    // Rewording bandwidth_text_error therefore means changing this prefix too.
    std::string got = ours.ok() ? std::to_string(ours.value())
                      : ours.error().message.starts_with("invalid bandwidth value: ") ? "invalid"
                                                                                      : "range";
    EXPECT_EQ(got, expected) << "[" << text << "]";
  }
}

}  // namespace
}  // namespace vx::config::outbound
