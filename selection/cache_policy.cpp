// The route-lines cache policy: the owner digest of an account, whether a
// cached snapshot is fresh, stale or invalid, and whether a failed fetch is
// worth retrying.
#include <cmath>

#include "common/crypto.h"
#include "common/json_writer.h"
#include "selection/selection_entries.h"
#include "selection/selection_entry.h"

namespace vx::selection {

namespace {

const EntryTexts kTexts{"cache policy query is null or not valid UTF-8", "invalid cache policy query",
                        "the cache policy failed unexpectedly"};

constexpr double kDayMs = 86'400'000;
constexpr double kMaxSafeInteger = 9007199254740991.0;  // 2^53 - 1
// The error codes the request layer gives failures worth another try.
constexpr std::string_view kRetryableCodes[] = {"connect_failed", "request_timeout", "dns_resolve_failed",
                                                "response_read_failed", "direct_egress_inactive"};

struct Permissions {
  std::optional<double> vip;
  std::optional<bool> foreign_node;
};

struct Scope {
  std::string owner_sha256;
  Permissions permissions;
  std::optional<double> entitlement_expires_at_ms;
};

struct Metadata {
  double version = 0;
  std::optional<double> fetched_at_ms;
  Scope owner;
};

struct OwnerQuery {
  std::string token;
};

struct EvaluateQuery {
  Metadata snapshot;
  Scope scope;
  std::optional<double> now_ms;
  std::optional<double> stale_time_ms;
};

struct RetryableQuery {
  std::optional<std::string> error_code;
  std::optional<double> status_code;
};

const json::RecordSpec<Permissions>& json_record_spec(json::JsonTag<Permissions>) {
  static const json::RecordSpec<Permissions> spec{"Permissions",
                                                  {
                                                      json::optional("vip", &Permissions::vip),
                                                      json::optional("foreignNode", &Permissions::foreign_node),
                                                  }};
  return spec;
}

const json::RecordSpec<Scope>& json_record_spec(json::JsonTag<Scope>) {
  static const json::RecordSpec<Scope> spec{"Scope",
                                            {
                                                json::required("ownerSha256", &Scope::owner_sha256),
                                                json::required("permissions", &Scope::permissions),
                                                json::optional("entitlementExpiresAtMs", &Scope::entitlement_expires_at_ms),
                                            }};
  return spec;
}

template <typename T>
json::Field<Metadata> owner_field(std::string_view name, json::Presence presence, T Scope::*member) {
  return json::Field<Metadata>{name, presence, [member](json::JsonReader& r, Metadata& out) {
                                 return json::ValueReader<T>::read(r, out.owner.*member);
                               }};
}

// The owner scope's members stand in the metadata object itself.
const json::RecordSpec<Metadata>& json_record_spec(json::JsonTag<Metadata>) {
  static const json::RecordSpec<Metadata> spec{
      "Metadata",
      {
          json::required("version", &Metadata::version),
          json::optional("fetchedAtMs", &Metadata::fetched_at_ms),
          owner_field("ownerSha256", json::Presence::kRequired, &Scope::owner_sha256),
          owner_field("permissions", json::Presence::kRequired, &Scope::permissions),
          owner_field("entitlementExpiresAtMs", json::Presence::kOptional, &Scope::entitlement_expires_at_ms),
      },
      json::UnknownMembers::kSkip,
      {},
      false};
  return spec;
}

// The tag was checked by the first pass; here it is a member to step over.
template <typename Record>
json::Field<Record> tag_field() {
  return json::Field<Record>{"operation", json::Presence::kRequired,
                             [](json::JsonReader& r, Record&) { return r.skip_value(); }};
}

template <typename Record>
json::RecordSpec<Record> variant_spec(std::string_view name, std::vector<json::Field<Record>> fields) {
  fields.insert(fields.begin(), tag_field<Record>());
  return json::RecordSpec<Record>{name, std::move(fields), json::UnknownMembers::kSkip, {}, false};
}

enum class Operation { owner, evaluate, retryable };

// First pass: the object's "operation" member, wherever it stands.
Result<Operation, EntryFailure> read_operation(std::string_view text) {
  json::JsonReader r(text, selection_reader_options());
  auto fail = [&]() -> Result<Operation, EntryFailure> { return EntryFailure{true, r.error().text()}; };
  if (r.peek() != json::JsonKind::kObject) {
    r.invalid_type("internally tagged enum Query");
    return fail();
  }
  if (!r.begin_object()) return fail();
  std::optional<Operation> operation;
  std::string_view key;
  while (r.next_key(key)) {
    if (key != "operation") {
      if (!r.skip_value()) return fail();
      continue;
    }
    if (operation) {
      r.fail_at_key("duplicate field `operation`");
      return fail();
    }
    std::string name;
    if (!r.read_string(name, "variant identifier")) return fail();
    if (name == "owner") {
      operation = Operation::owner;
    } else if (name == "evaluate") {
      operation = Operation::evaluate;
    } else if (name == "retryable") {
      operation = Operation::retryable;
    } else {
      r.fail(json::unknown_variant_message(name, {"owner", "evaluate", "retryable"}));
      return fail();
    }
  }
  if (r.failed()) return fail();
  if (!operation) {
    r.fail("missing field `operation`");
    return fail();
  }
  if (!r.finish()) return fail();
  return *operation;
}

bool whole_in_range(double value) { return std::isfinite(value) && value >= 0 && value <= kMaxSafeInteger && std::floor(value) == value; }

std::string evaluate(const EvaluateQuery& query) {
  const std::string invalid = R"({"state":"invalid"})";
  const Metadata& snapshot = query.snapshot;
  const Scope& current = query.scope;
  if (snapshot.version != 1) return invalid;
  if (snapshot.owner.owner_sha256 != current.owner_sha256) return invalid;
  if (current.permissions.vip && snapshot.owner.permissions.vip != current.permissions.vip) return invalid;
  if (current.permissions.foreign_node && snapshot.owner.permissions.foreign_node != current.permissions.foreign_node) {
    return invalid;
  }
  if (!snapshot.fetched_at_ms || !query.now_ms || !query.stale_time_ms) return invalid;
  const double fetched = *snapshot.fetched_at_ms;
  const double now = *query.now_ms;
  if (!whole_in_range(fetched) || !whole_in_range(now) || now < fetched) return invalid;
  double valid_until = fetched + kDayMs;
  for (const auto& end : {snapshot.owner.entitlement_expires_at_ms, current.entitlement_expires_at_ms}) {
    if (!end) continue;
    if (!whole_in_range(*end)) return invalid;
    valid_until = std::min(valid_until, *end);
  }
  if (now >= valid_until || valid_until > kMaxSafeInteger) return invalid;
  const double age = now - fetched;
  const bool fresh = *query.stale_time_ms > age;
  return std::string("{\"state\":\"") + (fresh ? "fresh" : "stale") +
         "\",\"validUntilMs\":" + std::to_string(static_cast<std::uint64_t>(valid_until)) + "}";
}

bool retryable(const RetryableQuery& query) {
  const auto& status = query.status_code;
  const bool gateway = status && (*status == 502 || *status == 503 || *status == 504);
  if (!query.error_code) return gateway;
  for (auto code : kRetryableCodes) {
    if (*query.error_code == code) return !status || *status == 0 || gateway;
  }
  return false;
}

EntryAnswer answer(std::string_view text) {
  auto operation = read_operation(text);
  if (!operation.ok()) return operation.error();
  switch (*operation) {
    case Operation::owner: {
      static const auto spec =
          variant_spec<OwnerQuery>("variant Query::Owner", {json::required("token", &OwnerQuery::token)});
      auto query = read_record_document(text, spec);
      if (!query.ok()) return query.error();
      return "\"" + sha256_hex(query->token) + "\"";
    }
    case Operation::evaluate: {
      static const auto spec = variant_spec<EvaluateQuery>("variant Query::Evaluate",
                                                           {
                                                               json::required("snapshot", &EvaluateQuery::snapshot),
                                                               json::required("scope", &EvaluateQuery::scope),
                                                               json::optional("nowMs", &EvaluateQuery::now_ms),
                                                               json::optional("staleTimeMs", &EvaluateQuery::stale_time_ms),
                                                           });
      auto query = read_record_document(text, spec);
      if (!query.ok()) return query.error();
      return evaluate(*query);
    }
    case Operation::retryable: {
      static const auto spec = variant_spec<RetryableQuery>("variant Query::Retryable",
                                                            {
                                                                json::optional("errorCode", &RetryableQuery::error_code),
                                                                json::optional("statusCode", &RetryableQuery::status_code),
                                                            });
      auto query = read_record_document(text, spec);
      if (!query.ok()) return query.error();
      return std::string(retryable(*query) ? "true" : "false");
    }
  }
  return EntryFailure{false, std::string(kTexts.internal_fault)};
}

}  // namespace
}  // namespace vx::selection

extern "C" char* server_selection_route_lines_cache_policy(const char* query_json) {
  return vx::selection::run_selection_entry(query_json, vx::selection::kTexts, &vx::selection::answer);
}
