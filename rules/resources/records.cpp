/*
 * Turns parsed JSON into the typed rule-set records, and writes resources and operation keys back
 * to JSON. Each spec function pairs member names with struct fields, and the public readers hand
 * such a table to the shared json reader, which answers with a Result. Operations take one step
 * more, because their op member decides which table reads the rest. The writers add members one at
 * a time, and the order of those statements is the order in the output. The tables are
 * function-local statics, built on first use and shared by later calls.
 */
#include "rules/resources/records.h"

#include "common/json_record.h"
#include "common/utf8.h"

namespace vx::rules {

// Words must match exactly: "text" gives kText, while "TEXT" and "txt" are refused. The tag
// argument carries no data and only selects the overload for this enum. Writing goes through
// rule_format_word instead, so the two have to agree or a written resource could not be read back.
const json::EnumSpec<RuleFormat>& json_enum_spec(json::JsonTag<RuleFormat>) {
  static const json::EnumSpec<RuleFormat> spec{"RuleFormat",
                                               {json::unit_variant("mrs", RuleFormat::kMrs),
                                                json::unit_variant("yaml", RuleFormat::kYaml),
                                                json::unit_variant("text", RuleFormat::kText)}};
  return spec;
}

// "ipcidr" is accepted but a shortened "ip" is refused. A new behavior needs an entry here and a
// word from rule_behavior_word, since reading uses this table and writing uses that function.
const json::EnumSpec<RuleBehavior>& json_enum_spec(json::JsonTag<RuleBehavior>) {
  static const json::EnumSpec<RuleBehavior> spec{"RuleBehavior",
                                                 {json::unit_variant("domain", RuleBehavior::kDomain),
                                                  json::unit_variant("ipcidr", RuleBehavior::kIpcidr),
                                                  json::unit_variant("classical", RuleBehavior::kClassical)}};
  return spec;
}

// All seven members must be present and not null, and an eighth is refused. The two counts are
// unsigned 64-bit numbers: 0 and UINT64_MAX pass, while -1, 1.5 and "1" fail. A field added to
// Resource needs a line both here and in resource_json.
const json::RecordSpec<Resource>& json_record_spec(json::JsonTag<Resource>) {
  static const json::RecordSpec<Resource> spec{"Resource",
                                               {
                                                   json::required("url", &Resource::url),
                                                   json::required("format", &Resource::format),
                                                   json::required("behavior", &Resource::behavior),
                                                   json::required("ruleCount", &Resource::rule_count),
                                                   json::required("sha256", &Resource::sha256),
                                                   json::required("path", &Resource::path),
                                                   json::required("updatedAt", &Resource::updated_at),
                                               },
                                               json::UnknownMembers::kRefuse,
                                               {},
                                               false};
  return spec;
}

// Half an expectation is refused: once the object is given, it needs both members. Whether it may
// be left out altogether is decided by the records that hold it.
const json::RecordSpec<Expected>& json_record_spec(json::JsonTag<Expected>) {
  static const json::RecordSpec<Expected> spec{"Expected",
                                               {
                                                   json::required("format", &Expected::format),
                                                   json::required("behavior", &Expected::behavior),
                                               },
                                               json::UnknownMembers::kRefuse,
                                               {},
                                               false};
  return spec;
}

namespace {

// op is not listed here and unknown members are refused, so read_operation has to take it out
// first. A missing expected and a null one both leave the optional empty.
const json::RecordSpec<InspectOperation>& inspect_operation_spec() {
  static const json::RecordSpec<InspectOperation> spec{"InspectOperation",
                                                       {
                                                           json::required("url", &InspectOperation::url),
                                                           json::optional("expected", &InspectOperation::expected),
                                                       },
                                                       json::UnknownMembers::kRefuse,
                                                       {},
                                                       false};
  return spec;
}

// The nested resource is held to the strict rules of its own spec. A url beside it is refused, as
// that member belongs to the inspect form.
const json::RecordSpec<ValidateOperation>& validate_operation_spec() {
  static const json::RecordSpec<ValidateOperation> spec{"ValidateOperation",
                                                        {json::required("resource", &ValidateOperation::resource)},
                                                        json::UnknownMembers::kRefuse,
                                                        {},
                                                        false};
  return spec;
}

// A member that may be left out but, when given, must be a string: null is
// no string.
bool read_present_string(json::JsonReader& r, std::optional<std::string>& out) {
  // Reading into a plain string makes null a failure, where an optional member with the default
  // reader takes null as absent. The output is assigned only after success, so a refused value
  // leaves it untouched.
  std::string text;
  if (!r.read_string(text)) return false;
  out = std::move(text);
  return true;
}

// op may be any string here; it is not compared with a command name. A requestId that is left out
// stays empty, but null or 7 fails the whole request, while timeoutMs and expected may be null.
// Unknown members are refused, unlike in the three request specs below.
const json::RecordSpec<InspectRequest>& inspect_request_spec() {
  static const json::RecordSpec<InspectRequest> spec{"InspectRequest",
                                                     {
                                                         json::required("op", &InspectRequest::op),
                                                         json::optional("requestId", &InspectRequest::request_id,
                                                                        &read_present_string),
                                                         json::required("url", &InspectRequest::url),
                                                         json::required("dataDir", &InspectRequest::data_dir),
                                                         json::optional("timeoutMs", &InspectRequest::timeout_ms),
                                                         json::optional("expected", &InspectRequest::expected),
                                                     },
                                                     json::UnknownMembers::kRefuse,
                                                     {},
                                                     false};
  return spec;
}

// Unknown members are skipped, so the payload may still carry its op. The operations stay raw
// Json, which leaves the shape of an entry to read_operation. An empty array is accepted and a
// missing one is not. inspectProbe may be left out, which gives false, but it may not be null.
const json::RecordSpec<BatchRequest>& batch_request_spec() {
  static const json::RecordSpec<BatchRequest> spec{
      "Batch",
      {
          json::required("dataDir", &BatchRequest::data_dir),
          json::optional("timeoutMs", &BatchRequest::timeout_ms),
          json::optional("deadlineUnixMs", &BatchRequest::deadline_unix_ms),
          json::required("operations", &BatchRequest::operations),
          json::defaulted("inspectProbe", &BatchRequest::inspect_probe),
      },
      json::UnknownMembers::kSkip,
      {},
      false};
  return spec;
}

// Skipping unknown members holds for the top level only: an extra member inside resource still
// fails the request, because Resource has its own refusing spec.
const json::RecordSpec<ValidationRequest>& validation_request_spec() {
  static const json::RecordSpec<ValidationRequest> spec{
      "Validation",
      {
          json::required("dataDir", &ValidationRequest::data_dir),
          json::required("resource", &ValidationRequest::resource),
          json::optional("timeoutMs", &ValidationRequest::timeout_ms),
          json::defaulted("inspectProbe", &ValidationRequest::inspect_probe),
      },
      json::UnknownMembers::kSkip,
      {},
      false};
  return spec;
}

// A caller with no paths to name must send an empty referencedPaths, since leaving it out is an
// error. One element that is not a string, as in [1], fails the whole request.
const json::RecordSpec<PruneRequest>& prune_request_spec() {
  static const json::RecordSpec<PruneRequest> spec{"Prune",
                                                   {
                                                       json::required("dataDir", &PruneRequest::data_dir),
                                                       json::required("referencedPaths", &PruneRequest::referenced_paths),
                                                   },
                                                   json::UnknownMembers::kSkip,
                                                   {},
                                                   false};
  return spec;
}

// ValueReader is picked by T, so one body serves the enums, which are bare words, as well as the
// records. The request readers pass their spec by hand, because those specs are local functions
// and not json_record_spec overloads.
template <typename T>
Result<T> read_plain(const Json& value) {
  return json::read_value_with<T>(value, [](json::JsonReader& r, T& out) { return json::ValueReader<T>::read(r, out); });
}

}  // namespace

Result<RuleFormat> read_rule_format(const Json& value) { return read_plain<RuleFormat>(value); }
Result<RuleBehavior> read_rule_behavior(const Json& value) { return read_plain<RuleBehavior>(value); }
Result<Resource> read_resource(const Json& value) { return read_plain<Resource>(value); }
Result<Expected> read_expected(const Json& value) { return read_plain<Expected>(value); }

Result<Operation> read_operation(const Json& value) {
  if (!value.is_object()) return make_error("invalid_operation", "operation is not an object");
  const auto op = value.find("op");
  // The end check has to come first, because the right-hand side dereferences the iterator. An op
  // that is null or a number is answered like a missing one.
  if (op == value.end() || !op->is_string()) return make_error("invalid_operation", "operation has no op");
  // The caller's value is const, so op is removed from a copy: {"op":"inspect","url":"u"} becomes
  // {"url":"u"}. Left in place, op would be an unknown member and both operation specs would
  // refuse it.
  Json rest = value;
  rest.erase("op");
  // The comparison is case-sensitive, so "Validate" falls through to the unknown operation error.
  if (*op == "inspect") {
    VX_ASSIGN_OR_RETURN(auto inspect, json::read_record_from_value(rest, inspect_operation_spec()));
    return Operation(std::move(inspect));
  }
  if (*op == "validate") {
    VX_ASSIGN_OR_RETURN(auto validate, json::read_record_from_value(rest, validate_operation_spec()));
    return Operation(std::move(validate));
  }
  return make_error("invalid_operation", "unknown operation");
}

Result<InspectRequest> read_inspect_request(const Json& value) {
  return json::read_record_from_value(value, inspect_request_spec());
}
Result<BatchRequest> read_batch_request(const Json& value) {
  return json::read_record_from_value(value, batch_request_spec());
}
Result<ValidationRequest> read_validation_request(const Json& value) {
  return json::read_record_from_value(value, validation_request_spec());
}
Result<PruneRequest> read_prune_request(const Json& value) {
  return json::read_record_from_value(value, prune_request_spec());
}

void write_format_member(Json& object, RuleFormat format) { object["format"] = rule_format_word(format); }
void write_behavior_member(Json& object, RuleBehavior behavior) { object["behavior"] = rule_behavior_word(behavior); }
// The key is copied into a string, so the view needs no terminating null byte.
void write_count_member(Json& object, std::string_view name, std::uint64_t value) { object[std::string(name)] = value; }

Result<Json> write_resource(const Resource& resource) {
  if (!is_valid_utf8(resource.path)) return make_error("invalid_path", "path is not Unicode text");
  return resource_json(resource);
}

Json resource_json(const Resource& resource) {
  Json object = Json::object();
  object["url"] = resource.url;
  write_format_member(object, resource.format);
  write_behavior_member(object, resource.behavior);
  write_count_member(object, "ruleCount", resource.rule_count);
  object["sha256"] = resource.sha256;
  object["path"] = resource.path;
  write_count_member(object, "updatedAt", resource.updated_at);
  return object;
}

// The key is built from the decoded fields and not from the incoming text, so member order and a
// spelled-out null make no difference. {"url":"u","op":"inspect","expected":null} and
// {"op":"inspect","url":"u"} both give {"op":"inspect","url":"u","expected":null}.
std::string canonical_operation_key(const Operation& operation) {
  Json key = Json::object();
  if (const auto* inspect = std::get_if<InspectOperation>(&operation)) {
    key["op"] = "inspect";
    key["url"] = inspect->url;
    if (inspect->expected) {
      Json expected = Json::object();
      write_format_member(expected, inspect->expected->format);
      write_behavior_member(expected, inspect->expected->behavior);
      key["expected"] = std::move(expected);
    } else {
      key["expected"] = nullptr;
    }
  } else {
    // std::get throws when the variant holds something else, so a third kind of operation would
    // need its own branch before this one.
    const auto& resource = std::get<ValidateOperation>(operation).resource;
    key["op"] = "validate";
    key["resource"] = resource_json(resource);
  }
  // An indent of -1 gives a single line without spaces. The replace handler is there because
  // resource_json passes the path on unchecked, and the default handler throws on bytes that are
  // not UTF-8.
  return key.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace vx::rules
