// The client policy and the client commands on common/'s record reader.
#include "api/client/records.h"

#include "common/uuid.h"

namespace vx::api::client {

using json::Field;
using json::JsonKind;
using json::JsonReader;
using json::Presence;

namespace {

const json::RecordSpec<Policy>& policy_spec() {
  static const json::RecordSpec<Policy> spec{
      "Policy",
      {
          json::required("timeoutMs", &Policy::timeout_ms),
          json::required("connectTimeoutMs", &Policy::connect_timeout_ms),
          json::required("transport", &Policy::transport),
          json::required("retry", &Policy::retry),
          json::defaulted("prepareCallback", &Policy::prepare_callback),
          json::defaulted("persistCallback", &Policy::persist_callback),
          // Text only: null is refused like every other member's.
          Field<Policy>{"clientId", Presence::kDefaulted,
                        [](JsonReader& r, Policy& p) {
                          std::string id;
                          if (!r.read_string(id)) return false;
                          p.client_id = std::move(id);
                          return true;
                        }},
      },
      json::UnknownMembers::kRefuse};
  return spec;
}

bool read_object(JsonReader& r, JsonObject& out) {
  if (r.peek() != JsonKind::kObject) return r.invalid_type("a map");
  return r.read_value(out);
}

// A command's members beside "op": "op" itself is read over, anything else
// is refused (listing the command's own members) or, for the commands
// without members, skipped.
template <typename T>
json::RecordSpec<T> command_spec(std::string_view name, std::vector<Field<T>> fields, bool refuse_unknown) {
  json::RecordSpec<T> spec{name, std::move(fields), json::UnknownMembers::kCallback};
  spec.array_form = false;
  spec.on_unknown = [refuse_unknown](JsonReader&, std::string_view key) { return key == "op" || !refuse_unknown; };
  return spec;
}

template <typename T>
Field<T> values_field(JsonObject T::*member) {
  return Field<T>{"values", Presence::kRequired, [member](JsonReader& r, T& c) { return read_object(r, c.*member); }};
}

constexpr std::string_view kOps[] = {"initialize",      "set",        "unset",           "reset",      "configureClient",
                                     "resetClient",     "sessionBegin", "sessionComplete", "sessionFail"};

template <typename T>
Result<Command> read_members(std::string_view text, const json::RecordSpec<T>& spec) {
  auto read = json::read_record(text, spec, client_reader_options(), "invalid_argument");
  if (!read.ok()) return read.error();
  return Command{std::move(read).value()};
}

Result<Command> read_command_members(std::string_view text, std::size_t op) {
  switch (op) {
    case 0: {
      static const auto spec = command_spec<InitializeCommand>(
          "InitializeCommand", {values_field(&InitializeCommand::values)}, true);
      return read_members(text, spec);
    }
    case 1: {
      static const auto spec = command_spec<SetCommand>(
          "SetCommand",
          {values_field(&SetCommand::values), json::defaulted("cancelInFlight", &SetCommand::cancel_in_flight)},
          true);
      return read_members(text, spec);
    }
    case 2: {
      static const auto spec = command_spec<UnsetCommand>(
          "UnsetCommand",
          {json::required("keys", &UnsetCommand::keys),
           json::defaulted("cancelInFlight", &UnsetCommand::cancel_in_flight)},
          true);
      return read_members(text, spec);
    }
    case 3: {
      static const auto spec = command_spec<ResetCommand>("ResetCommand", {}, false);
      return read_members(text, spec);
    }
    case 4: {
      static const auto spec = command_spec<ConfigureClientCommand>(
          "ConfigureClientCommand", {json::required("policy", &ConfigureClientCommand::policy)}, true);
      return read_members(text, spec);
    }
    case 5: {
      static const auto spec = command_spec<ResetClientCommand>("ResetClientCommand", {}, false);
      return read_members(text, spec);
    }
    case 6: {
      static const auto spec = command_spec<SessionBeginCommand>(
          "SessionBeginCommand", {json::required("commitId", &SessionBeginCommand::commit_id)}, true);
      return read_members(text, spec);
    }
    case 7: {
      static const auto spec = command_spec<SessionCompleteCommand>(
          "SessionCompleteCommand", {json::required("commitId", &SessionCompleteCommand::commit_id)}, true);
      return read_members(text, spec);
    }
    default: {
      static const auto spec = command_spec<SessionFailCommand>(
          "SessionFailCommand", {json::required("commitId", &SessionFailCommand::commit_id)}, true);
      return read_members(text, spec);
    }
  }
}

}  // namespace

Result<Policy> read_policy_value(const nlohmann::ordered_json& value) {
  return json::read_record_from_value(value, policy_spec(), client_reader_options(), "invalid_argument");
}

Result<Policy> settle_policy(Policy policy) {
  const bool in_range = policy.timeout_ms >= 1 && policy.timeout_ms <= kMaxBudgetMs &&
                        policy.connect_timeout_ms <= kMaxBudgetMs && policy.retry.count <= kMaxRetryCount &&
                        policy.retry.delay_ms <= kMaxBudgetMs && policy.retry.max_delay_ms <= kMaxBudgetMs;
  if (!in_range) return Error{"invalid_argument", "Invalid client request policy"};
  policy.connect_timeout_ms = std::min(policy.connect_timeout_ms, policy.timeout_ms);
  if (!policy.client_id || policy.client_id->empty()) {
    auto id = random_uuid_v4();
    if (!id.ok()) return id.error();
    policy.client_id = format_uuid(id.value());
  }
  return policy;
}

Result<Command> read_command(std::string_view text) {
  // First pass: the document's syntax, its one "op" and what may follow it;
  // second pass: the selected command's members, wherever "op" stood.
  std::vector<std::string_view> ops(std::begin(kOps), std::end(kOps));
  JsonReader r(text, client_reader_options());
  std::optional<std::size_t> op;
  std::string_view key;
  if (!r.begin_object("internally tagged enum Command")) return r.error().to_error("invalid_argument");
  while (r.next_key(key)) {
    if (key != "op") continue;  // read over by next_key
    if (op) {
      r.fail_at_key("duplicate field `op`");
      break;
    }
    std::string name;
    if (!r.read_string(name, "variant identifier")) break;
    for (std::size_t i = 0; i < ops.size(); ++i) {
      if (ops[i] == name) op = i;
    }
    if (!op) {
      r.fail(json::unknown_variant_message(name, ops));
      break;
    }
  }
  if (!r.failed() && !op) r.fail("missing field `op`");
  if (r.failed() || !r.finish()) return r.error().to_error("invalid_argument");
  return read_command_members(text, *op);
}

}  // namespace vx::api::client
