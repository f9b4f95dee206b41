// Every input gives exactly one value or one fault whose position lies inside
// the input; skipping agrees with reading (a skip that only scans numbers
// accepts at least as much), and a value read back from its own compact text
// is the same value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json_record.h"

namespace {

// The byte offset a (line, column) position names, or npos when it names none.
std::size_t offset_of(std::string_view text, const vx::json::JsonError& e) {
  if (e.line == 0) return std::string_view::npos;
  std::size_t line_start = 0;
  for (std::size_t line = 1; line < e.line; ++line) {
    const auto nl = text.find('\n', line_start);
    if (nl == std::string_view::npos) return std::string_view::npos;
    line_start = nl + 1;
  }
  return line_start + e.column;
}

enum class Kind { kA, kB };

struct Record {
  std::string name;
  std::optional<std::uint16_t> port;
  std::vector<std::int32_t> list;
  std::map<std::string, bool> flags;
  std::optional<Kind> kind;
  nlohmann::ordered_json raw;
  double weight = 0;
  std::vector<std::pair<std::string, float>> ordered;
};

const vx::json::EnumSpec<Kind>& json_enum_spec(vx::json::JsonTag<Kind>) {
  static const vx::json::EnumSpec<Kind> spec{"Kind", {vx::json::unit_variant("a", Kind::kA),
                                                      vx::json::newtype_variant<Kind, std::int8_t>(
                                                          "b", [](Kind& k, std::int8_t) { k = Kind::kB; })}};
  return spec;
}

vx::json::RecordSpec<Record> record_spec(vx::json::UnknownMembers unknown) {
  using namespace vx::json;
  RecordSpec<Record> spec{"Record",
                          {required("name", &Record::name), optional("port", &Record::port),
                           defaulted("list", &Record::list), defaulted("flags", &Record::flags),
                           optional("kind", &Record::kind), defaulted("raw", &Record::raw),
                           required("weight", &Record::weight), defaulted("ordered", &Record::ordered)},
                          unknown};
  spec.on_unknown = [](JsonReader& r, std::string_view key) { return key.size() != 1 || r.skip_value(); };
  return spec;
}

void check_fault(std::string_view text, const vx::json::JsonReader& reader) {
  const auto& e = reader.error();
  if (e.description.empty() || offset_of(text, e) > text.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the options so one corpus covers them all.
  vx::json::JsonReaderOptions options;
  options.depth_budget = data[0] >= 240 ? vx::json::kValueNestingBudget : 1 + data[0] % 130;
  options.duplicates = static_cast<vx::json::DuplicateMembers>(data[0] % 3);
  if ((data[0] & 0x40) != 0) options.past_double_range = vx::json::PastDoubleRange::kRefuse;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  {
    vx::json::JsonReader records(text, options);
    vx::json::JsonPath path;
    records.set_path_observer(&path);
    Record record;
    const auto spec = record_spec(static_cast<vx::json::UnknownMembers>((data[0] >> 2) % 3));
    const bool read = vx::json::read_record(records, spec, record) && records.finish();
    if (read == records.failed()) std::abort();
    if (!read) check_fault(text, records);
    if (!path.steps().empty()) std::abort();
  }

  vx::json::JsonReader reader(text, options);
  nlohmann::ordered_json value;
  const bool ok = reader.read_value(value) && reader.finish();
  if (ok == reader.failed()) std::abort();

  // A record that keeps a repeated member's later value reads from the text
  // exactly when the document reads and its value then reads as the record.
  if (options.duplicates != vx::json::DuplicateMembers::kRefuse) {
    auto spec = record_spec(static_cast<vx::json::UnknownMembers>((data[0] >> 2) % 3));
    spec.repeated_fields = vx::json::DuplicateMembers::kKeepLaterInPlace;
    vx::json::JsonReader later(text, options);
    Record from_text;
    const bool read = vx::json::read_record(later, spec, from_text) && later.finish();
    if (read == later.failed()) std::abort();
    if (!read) check_fault(text, later);
    const bool from_value = ok && vx::json::read_record_from_value(value, spec, options).ok();
    if (read != from_value) std::abort();
  }

  vx::json::JsonReader skipper(text, options);
  const bool skipped = skipper.skip_value() && skipper.finish();
  // Scanning numbers instead of converting them only lets more through.
  vx::json::JsonReader scanner(text, options);
  const bool scanned = scanner.skip_value(vx::json::JsonReader::SkippedNumbers::kScanned) && scanner.finish();
  if (scanned == scanner.failed() || (skipped && !scanned)) std::abort();
  if (!scanned) check_fault(text, scanner);
  if (!ok) {
    check_fault(text, reader);
    const auto& e = reader.error();
    // Skipping sees the same faults, except that it keeps no members to repeat.
    if (options.duplicates != vx::json::DuplicateMembers::kRefuse && (skipped || !(skipper.error() == e))) std::abort();
    return 0;
  }
  if (!skipped || reader.depth() != 0) std::abort();

  // A skip without the depth limit takes every value the bounded one takes,
  // and whatever it takes is well-formed, however deep.
  vx::json::JsonReaderOptions unbounded = options;
  unbounded.skip_without_depth_limit = true;
  vx::json::JsonReader walker(text, unbounded);
  if (!walker.skip_value() || !walker.finish() || walker.depth() != 0) std::abort();

  // Written back, the value reads as itself; an infinity is written as null,
  // so the texts are compared.
  const std::string again = value.dump();
  vx::json::JsonReader second(again, options);
  nlohmann::ordered_json round;
  if (!second.read_value(round) || !second.finish() || round.dump() != again) std::abort();

  // A count reads an integer of any size, or faults inside the text.
  vx::json::JsonReader counter(text, options);
  vx::json::UnboundedCount count;
  if (!counter.read_unbounded_unsigned(count) || !counter.finish()) {
    check_fault(text, counter);
  } else if (!value.is_number() || (count.past_64_bits ? !value.is_number_float() : value != count.value)) {
    std::abort();
  }
  return 0;
}
