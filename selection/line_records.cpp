#include "selection/line_records.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>

#include "common/json_writer.h"

namespace vx::selection {

namespace {

const json::RecordSpec<RouteLineItem>& route_line_spec() {
  static const json::RecordSpec<RouteLineItem> spec = record_with_extras<RouteLineItem>(
      "RouteLineItem",
      {
          json::required("id", &RouteLineItem::id),
          json::required("name", &RouteLineItem::name),
          json::required("ip", &RouteLineItem::ip),
          json::required("port", &RouteLineItem::port),
          json::defaulted("online", &RouteLineItem::online),
          json::defaulted("flag", &RouteLineItem::flag),
      },
      &RouteLineItem::extra);
  return spec;
}

std::size_t combine(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

std::string_view scene_name(Scene scene) {
  switch (scene) {
    case Scene::video: return "video";
    case Scene::gaming: return "gaming";
    case Scene::forum: return "forum";
    case Scene::default_scene: break;
  }
  return "default";
}

const json::EnumSpec<Scene>& json_enum_spec(json::JsonTag<Scene>) {
  static const json::EnumSpec<Scene> spec = unit_enum<Scene>(
      "Scene", {{"video", Scene::video}, {"gaming", Scene::gaming}, {"forum", Scene::forum}, {"default", Scene::default_scene}});
  return spec;
}

bool read_route_line_item(json::JsonReader& reader, RouteLineItem& out) {
  return read_with_extras(reader, route_line_spec(), out, &RouteLineItem::extra);
}

const json::RecordSpec<LineProbeResult>& json_record_spec(json::JsonTag<LineProbeResult>) {
  static const json::RecordSpec<LineProbeResult> spec{"LineProbeResult",
                                                      {
                                                          json::required("lineId", &LineProbeResult::line_id),
                                                          json::optional("latencyMs", &LineProbeResult::latency_ms),
                                                          json::optional("jitterMs", &LineProbeResult::jitter_ms),
                                                          json::optional("lossRate", &LineProbeResult::loss_rate),
                                                          json::required("success", &LineProbeResult::success),
                                                          json::required("attemptsMs", &LineProbeResult::attempts_ms),
                                                      }};
  return spec;
}

namespace {
// A numeral kept as written (past 64 bits or past the double range): one
// written as an integer is told by its digits, which an integer numeral
// writes one way only; one with a fraction or exponent by its double.
bool kept_numerals_equal(const json::JsonNumber& a, const json::JsonNumber& b) {
  if (a.integer_past_64_bits != b.integer_past_64_bits) return false;
  return a.integer_past_64_bits ? a.written == b.written : a.f == b.f;
}
}  // namespace

bool json_value_equal(const Json& a, const Json& b) {
  using Type = Json::value_t;
  const auto a_kept = json::kept_numeral(a);
  const auto b_kept = json::kept_numeral(b);
  // A kept numeral equals no number of the value's own kinds: past them, it
  // is another value or, as a double, an infinity none of them holds.
  if (a_kept || b_kept) return a_kept && b_kept && kept_numerals_equal(*a_kept, *b_kept);
  const bool a_integer = a.is_number_integer();
  const bool b_integer = b.is_number_integer();
  if (a.is_number() && b.is_number()) {
    if (a_integer != b_integer) return false;
    if (!a_integer) return a.get<double>() == b.get<double>();
    // Integers of either sign: equal values are equal whatever their storage.
    if (a.type() == Type::number_unsigned && b.type() == Type::number_unsigned) {
      return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    }
    if (a.type() == Type::number_integer && b.type() == Type::number_integer) {
      return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    const Json& negative = a.type() == Type::number_integer ? a : b;
    const Json& other = a.type() == Type::number_integer ? b : a;
    return negative.get<std::int64_t>() >= 0 &&
           static_cast<std::uint64_t>(negative.get<std::int64_t>()) == other.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Type::array:
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!json_value_equal(a[i], b[i])) return false;
      }
      return true;
    case Type::object:
      if (a.size() != b.size()) return false;
      for (const auto& [key, value] : a.items()) {
        auto other = b.find(key);
        if (other == b.end() || !json_value_equal(value, *other)) return false;
      }
      return true;
    default: return a == b;
  }
}

std::size_t json_value_hash(const Json& value) {
  using Type = Json::value_t;
  if (const auto kept = json::kept_numeral(value)) {
    if (kept->integer_past_64_bits) {
      return combine(std::hash<int>{}(static_cast<int>(Type::number_integer)), std::hash<std::string_view>{}(kept->written));
    }
    return combine(std::hash<int>{}(static_cast<int>(Type::number_float)), std::hash<double>{}(kept->f));
  }
  std::size_t seed = std::hash<int>{}(static_cast<int>(value.is_number_integer() ? Type::number_integer : value.type()));
  switch (value.type()) {
    case Type::null: return seed;
    case Type::boolean: return combine(seed, std::hash<bool>{}(value.get<bool>()));
    case Type::number_unsigned: return combine(seed, std::hash<std::uint64_t>{}(value.get<std::uint64_t>()));
    case Type::number_integer: {
      const std::int64_t number = value.get<std::int64_t>();
      return combine(seed, number >= 0 ? std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(number))
                                       : std::hash<std::int64_t>{}(number));
    }
    case Type::number_float: {
      double number = value.get<double>();
      if (number == 0) number = 0;  // -0.0 equals 0.0
      return combine(seed, std::hash<double>{}(number));
    }
    case Type::string: return combine(seed, std::hash<std::string>{}(value.get_ref<const std::string&>()));
    case Type::array:
      for (const auto& element : value) seed = combine(seed, json_value_hash(element));
      return seed;
    case Type::object: {
      // Members in name order, so member order does not change the hash.
      std::vector<std::pair<std::string_view, const Json*>> members;
      for (const auto& [key, member] : value.items()) members.emplace_back(key, &member);
      std::sort(members.begin(), members.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
      for (const auto& [key, member] : members) {
        seed = combine(seed, std::hash<std::string_view>{}(key));
        seed = combine(seed, json_value_hash(*member));
      }
      return seed;
    }
    default: return seed;
  }
}

std::string line_id_text(const Json& id) {
  if (id.is_string()) return id.get<std::string>();
  return json::compact_json(id);
}

bool line_ids_match(const Json& a, const Json& b) { return line_id_text(a) == line_id_text(b); }

void write_route_line_item(std::string& out, const RouteLineItem& line) {
  out += "{\"id\":";
  json::append_json_value(out, line.id);
  out += ",\"name\":";
  json::append_json_string(out, line.name);
  out += ",\"ip\":";
  json::append_json_string(out, line.ip);
  out += ",\"port\":";
  out += std::to_string(line.port);
  out += ",\"online\":";
  json::append_json_value(out, line.online);
  out += ",\"flag\":";
  json::append_json_optional_string(out, line.flag);
  for (const auto& [key, value] : line.extra) {
    out.push_back(',');
    json::append_json_string(out, key);
    out.push_back(':');
    json::append_json_value(out, value);
  }
  out.push_back('}');
}

void write_scored_line(std::string& out, const ScoredLine& line) {
  out += "{\"line\":";
  write_route_line_item(out, line.line);
  out += ",\"latencyMs\":";
  json::append_json_optional_double(out, line.latency_ms);
  out += ",\"jitterMs\":";
  json::append_json_optional_double(out, line.jitter_ms);
  out += ",\"lossRate\":";
  json::append_json_optional_double(out, line.loss_rate);
  out += ",\"online\":" + std::to_string(line.online);
  const std::pair<const char*, double> scores[] = {
      {",\"latencyScore\":", line.latency_score},     {",\"jitterScore\":", line.jitter_score},
      {",\"packetLossScore\":", line.packet_loss_score}, {",\"loadScore\":", line.load_score},
      {",\"bandwidthScore\":", line.bandwidth_score}, {",\"historyScore\":", line.history_score},
      {",\"totalScore\":", line.total_score},
  };
  for (const auto& [key, value] : scores) {
    out += key;
    json::append_json_double(out, value);
  }
  out += ",\"skippedReason\":";
  json::append_json_optional_string(out, line.skipped_reason);
  out.push_back('}');
}

void write_scored_lines(std::string& out, const std::vector<ScoredLine>& lines) {
  out.push_back('[');
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) out.push_back(',');
    write_scored_line(out, lines[i]);
  }
  out.push_back(']');
}

}  // namespace vx::selection
