// JSON forms of the directory's records and the reader of its commands.

#include <cmath>

#include "api/domain/domain.h"
#include "common/json_reader.h"
#include "common/json_writer.h"

namespace vx::domain {
namespace {

using Json = nlohmann::ordered_json;

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }
Json optional_number(const std::optional<double>& value) {
  return value && std::isfinite(*value) ? Json(*value) : Json(nullptr);
}
Json optional_unsigned(const std::optional<std::uint64_t>& value) { return value ? Json(*value) : Json(nullptr); }

Json texts_json(const std::vector<std::string>& texts) {
  Json array = Json::array();
  for (const auto& text : texts) array.push_back(text);
  return array;
}

}  // namespace

std::string_view domain_event_name(DomainEventKind kind) {
  switch (kind) {
    case DomainEventKind::kDomainChanged: return "domain:changed";
    case DomainEventKind::kDomainChecked: return "domain:checked";
    case DomainEventKind::kHealthCheckStart: return "health:check:start";
    case DomainEventKind::kHealthCheckComplete: return "health:check:complete";
    case DomainEventKind::kHealthCheckFailed: return "health:check:failed";
    case DomainEventKind::kNetworkRecovered: return "network:recovered";
    case DomainEventKind::kReserveActivated: return "reserve:activated";
  }
  return "health:check:failed";
}

Json write_domain_health_json(const DomainCheckResult& result) {
  Json out = Json::object();
  out["domain"] = result.domain;
  out["available"] = result.available;
  out["httpLatency"] = optional_number(result.http_latency);
  out["lastChecked"] = result.last_checked;
  return out;
}

Json write_domain_event_json(const DomainEvent& event) {
  Json out = Json::object();
  out["name"] = std::string(domain_event_name(event.kind));
  switch (event.kind) {
    case DomainEventKind::kDomainChanged:
      out["oldDomain"] = optional_text(event.old_domain);
      out["newDomain"] = event.new_domain;
      out["reason"] = event.reason;
      break;
    case DomainEventKind::kDomainChecked:
      out["health"] = write_domain_health_json(event.health);
      break;
    case DomainEventKind::kHealthCheckStart:
    case DomainEventKind::kNetworkRecovered:
      out["timestamp"] = event.timestamp;
      break;
    case DomainEventKind::kHealthCheckComplete: {
      Json results = Json::array();
      for (const auto& result : event.results) results.push_back(write_domain_health_json(result));
      out["results"] = std::move(results);
      out["timestamp"] = event.timestamp;
      break;
    }
    case DomainEventKind::kHealthCheckFailed:
      out["message"] = event.message;
      out["timestamp"] = event.timestamp;
      break;
    case DomainEventKind::kReserveActivated:
      out["count"] = event.count;
      out["trigger"] = event.trigger;
      out["timestamp"] = event.timestamp;
      break;
  }
  return out;
}

Json write_domain_events_json(const std::vector<DomainEvent>& events) {
  Json out = Json::array();
  for (const auto& event : events) out.push_back(write_domain_event_json(event));
  return out;
}

Json write_domain_snapshot_json(const DomainSnapshot& snapshot) {
  Json out = Json::object();
  out["currentDomain"] = optional_text(snapshot.current_domain);
  Json available = Json::array();
  for (const auto& entry : snapshot.available_domains) {
    Json item = Json::object();
    item["domain"] = entry.domain;
    item["latencyMs"] = optional_number(entry.latency_ms);
    item["lastChecked"] = entry.last_checked;
    available.push_back(std::move(item));
  }
  out["availableDomains"] = std::move(available);
  out["candidates"] = texts_json(snapshot.candidates);
  Json health = Json::array();
  for (const auto& entry : snapshot.health_status) health.push_back(write_domain_health_json(entry));
  out["healthStatus"] = std::move(health);
  out["lastHealthCheck"] = optional_unsigned(snapshot.last_health_check);
  out["started"] = snapshot.started;
  out["generation"] = snapshot.generation;
  out["reserveActivated"] = snapshot.reserve_activated;
  return out;
}

Json write_sources_json(const std::vector<DomainSource>& sources) {
  Json out = Json::array();
  for (const auto& source : sources) {
    Json item = Json::object();
    item["source"] = source.source;
    item["domains"] = texts_json(source.domains);
    out.push_back(std::move(item));
  }
  return out;
}

Json write_persist_plan_json(const DomainPersistPlan& plan) {
  Json out = Json::object();
  out["revision"] = plan.revision;
  out["currentDomain"] = optional_text(plan.current_domain);
  out["sources"] = write_sources_json(plan.sources);
  return out;
}

void write_persist_plan_member(Json& object, const std::optional<DomainPersistPlan>& plan) {
  object["persist"] = plan ? write_persist_plan_json(*plan) : Json(nullptr);
}

Json domain_outcome_json(const DomainOutcome& outcome) {
  Json out = Json::object();
  if (outcome.bootstrap) out["bootstrap"] = *outcome.bootstrap;
  out["ok"] = outcome.ok;
  if (outcome.error) out["error"] = *outcome.error;
  if (outcome.accepted) out["accepted"] = *outcome.accepted;
  out["domain"] = optional_text(outcome.domain);
  out["events"] = write_domain_events_json(outcome.events);
  out["snapshot"] = write_domain_snapshot_json(outcome.snapshot);
  if (outcome.persist) out["persist"] = write_persist_plan_json(*outcome.persist);
  out["generation"] = outcome.generation;
  return out;
}

Json domain_event_batch_json(const DomainEventBatch& batch, const std::optional<std::string>& error) {
  Json out = Json::object();
  out["ok"] = error ? false : batch.ok;
  out["events"] = write_domain_events_json(batch.events);
  out["snapshot"] = write_domain_snapshot_json(batch.snapshot);
  write_persist_plan_member(out, batch.persist);
  out["generation"] = batch.generation;
  if (error) out["error"] = *error;
  return out;
}

std::string domain_error_answer(std::string_view message) {
  Json out = Json::object();
  out["ok"] = false;
  out["error"] = std::string(message);
  return json::compact_json(out);
}

DomainOutcome stopped_outcome() {
  DomainOutcome out;
  out.ok = false;
  out.error = "domain directory stopped";
  return out;
}

// ---- Commands ---------------------------------------------------------------

namespace {

struct OpName {
  std::string_view name;
  DomainOp op;
};
constexpr OpName kOps[] = {
    {"start", DomainOp::kStart},
    {"stop", DomainOp::kStop},
    {"push", DomainOp::kPush},
    {"append", DomainOp::kAppend},
    {"switch", DomainOp::kSwitch},
    {"revert", DomainOp::kRevert},
    {"refresh", DomainOp::kRefresh},
    {"current", DomainOp::kCurrent},
    {"override", DomainOp::kOverride},
    {"snapshot", DomainOp::kSnapshot},
    {"bootstrap", DomainOp::kBootstrap},
    {"armCooldown", DomainOp::kArmCooldown},
    {"networkFailure", DomainOp::kNetworkFailure},
    {"networkVersion", DomainOp::kNetworkVersion},
    {"networkRecover", DomainOp::kNetworkRecover},
    {"persistSnapshot", DomainOp::kPersistSnapshot},
};

const Json* member(const Json& object, std::string_view name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// A non-negative JSON integer, one past 64 bits at the largest value (a
// time then waits until the clock's end); anything else counts as absent.
std::optional<std::uint64_t> unsigned_field(const Json& object, std::string_view name) {
  const Json* value = member(object, name);
  return value ? json::saturating_unsigned_value(*value) : std::nullopt;
}

std::optional<Millis> millis_field(const Json& object, std::string_view name) {
  auto value = unsigned_field(object, name);
  if (!value) return std::nullopt;
  return Millis(*value);
}

std::optional<std::string> optional_text_field(const Json& object, std::string_view name) {
  const Json* value = member(object, name);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

DomainResult<std::string> required_text_field(const Json& object, std::string_view name) {
  const Json* value = member(object, name);
  if (!value || !value->is_string()) {
    return Failure{"domain command field `" + std::string(name) +
                                                     "` must be a string"};
  }
  return value->get<std::string>();
}

DomainResult<std::vector<std::string>> required_text_list(const Json& object, std::string_view name) {
  const Json* value = member(object, name);
  const std::string message = "domain command field `" + std::string(name) + "` must be an array of strings";
  if (!value || !value->is_array()) return Failure{message};
  std::vector<std::string> out;
  for (const auto& item : *value) {
    if (!item.is_string()) return Failure{message};
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::vector<DomainSource> read_command_sources(const Json& array) {
  std::vector<DomainSource> out;
  for (const auto& item : array) {
    if (!item.is_object()) continue;
    const Json* source = member(item, "source");
    if (!source || !source->is_string()) continue;
    DomainSource entry{source->get<std::string>(), {}};
    if (const Json* domains = member(item, "domains")) entry.domains = json_string_list(*domains);
    out.push_back(std::move(entry));
  }
  return out;
}

StartPayload read_start_payload(const Json& object) {
  StartPayload start;
  if (const Json* sources = member(object, "sources"); sources && sources->is_array()) {
    start.persisted_sources = read_command_sources(*sources);
  } else if (const Json* flat = member(object, "flatDomains"); flat && flat->is_array()) {
    start.flat_domains = json_string_list(*flat);
  }
  auto list = [&](std::string_view name) {
    const Json* value = member(object, name);
    return value ? json_string_list(*value) : std::vector<std::string>{};
  };
  start.builtin_domains = list("builtin");
  start.fallback_domains = list("fallbackDomains");
  start.reserve_domains = list("reserveDomains");
  start.network_version = unsigned_field(object, "networkVersion").value_or(0);
  start.first_choice_domain = optional_text_field(object, "fixedCurrent");
  start.second_choice_domain = optional_text_field(object, "storedCurrent");
  start.periodic_check_delay = millis_field(object, "intervalMs");
  start.probe_timeout = millis_field(object, "timeoutMs");
  start.check_concurrency = unsigned_field(object, "concurrency");
  start.health_cache_ttl = millis_field(object, "healthCacheTtlMs");
  start.startup_follow_up_delay = millis_field(object, "followUpCheckDelay");
  start.await_initial_check = optional_text_field(object, "initialMode") == std::optional<std::string>("await");
  if (const Json* jitter = member(object, "jitter"); jitter && jitter->is_number()) {
    start.jitter = jitter->get<double>();
  } else if (const auto far = jitter ? json::kept_numeral(*jitter) : std::nullopt) {
    start.jitter = far->f;
  }
  return start;
}

}  // namespace

std::string domain_command_too_deep_message() {
  return "domain command is nested deeper than " + std::to_string(json::kValueNestingLevels) + " levels";
}

DomainResult<DomainCommand> parse_domain_command(std::string_view text) {
  auto document = json::parse_json_document(text, json::JsonReaderOptions{.numerals_in_values = json::NumeralsInValues::kAsWritten});
  if (!document.ok()) {
    // A command nested deeper than the reader goes is still JSON: its
    // refusal names the depth instead of calling the text unreadable.
    if (json::is_json_text(text)) {
      return Failure{domain_command_too_deep_message()};
    }
    return Failure{"domain command is not valid JSON"};
  }
  const Json& object = document.value();
  const Json* op_value = object.is_object() ? member(object, "op") : nullptr;
  if (!op_value || !op_value->is_string()) return Failure{"domain command is missing op"};
  const auto& op_text = op_value->get_ref<const std::string&>();
  const OpName* found = nullptr;
  for (const auto& entry : kOps) {
    if (entry.name == op_text) found = &entry;
  }
  if (!found) return Failure{"unknown domain command: " + op_text};

  DomainCommand command;
  command.op = found->op;
  switch (command.op) {
    case DomainOp::kStart:
      command.start = read_start_payload(object);
      break;
    case DomainOp::kPush: {
      auto source = required_text_field(object, "source");
      if (!source.ok()) return source.error();
      auto domains = required_text_list(object, "domains");
      if (!domains.ok()) return domains.error();
      command.source = std::move(source).value();
      command.domains = std::move(domains).value();
      break;
    }
    case DomainOp::kAppend: {
      auto domains = required_text_list(object, "domains");
      if (!domains.ok()) return domains.error();
      command.domains = std::move(domains).value();
      break;
    }
    case DomainOp::kSwitch: {
      auto domain = required_text_field(object, "domain");
      if (!domain.ok()) return domain.error();
      command.domain = std::move(domain).value();
      break;
    }
    case DomainOp::kRevert:
      command.generation = unsigned_field(object, "generation").value_or(0);
      break;
    case DomainOp::kRefresh:
      command.timeout = millis_field(object, "timeoutMs");
      command.concurrency = unsigned_field(object, "concurrency");
      break;
    case DomainOp::kOverride:
    case DomainOp::kNetworkFailure:
      command.domain = optional_text_field(object, "domain");
      break;
    case DomainOp::kNetworkVersion:
    case DomainOp::kNetworkRecover:
      command.network_version = unsigned_field(object, "networkVersion").value_or(0);
      break;
    default:
      break;
  }
  return command;
}

}  // namespace vx::domain
