#include "platform/bridge_protocol.h"

#include <charconv>

#include "common/json_reader.h"

namespace vx::platform {

namespace {

BridgeRequestError bad(std::string message, std::optional<std::uint64_t> id = std::nullopt) {
  return BridgeRequestError{make_error(std::string(modules::kBadMessage), std::move(message)), id};
}

// A JavaScript number that is a whole, non-negative safe integer.
std::optional<std::uint64_t> read_id(const Json& value) {
  if (value.is_number_unsigned()) {
    auto id = value.get<std::uint64_t>();
    if (id <= 9007199254740991ULL) return id;
  }
  if (value.is_number_float()) {
    double number = value.get<double>();
    if (number >= 0 && number <= 9007199254740991.0 && static_cast<double>(static_cast<std::uint64_t>(number)) == number) {
      return static_cast<std::uint64_t>(number);
    }
  }
  return std::nullopt;
}

std::optional<std::size_t> read_position(std::string_view text) {
  std::size_t position = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), position);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  return position;
}

// Native text that is not valid UTF-8 must not end the channel: replace it.
std::string line_of(const Json& message) {
  return message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace

Result<BridgeRequest, BridgeRequestError> parse_bridge_request(std::string_view line) {
  if (line.size() > kBridgeLineLimit) return bad("message is longer than the line limit");
  Json message;
  json::JsonReader reader(line);
  if (!reader.read_value(message) || !reader.finish()) {
    return bad("message is not JSON: " + reader.error().text());
  }
  if (!message.is_object()) return bad("message is not a JSON object");

  BridgeRequest request;
  auto type = message.find("t");
  if (type == message.end() || !type->is_string()) return bad("message has no type");
  const auto& kind = type->get_ref<const std::string&>();
  if (kind == "call") {
    request.kind = BridgeRequestKind::kCall;
  } else if (kind == "describe") {
    request.kind = BridgeRequestKind::kDescribe;
  } else if (kind == "sync") {
    request.kind = BridgeRequestKind::kSync;
  } else {
    return bad("unknown message type '" + kind + "'");
  }

  std::optional<std::uint64_t> id;
  if (request.kind == BridgeRequestKind::kCall) {
    auto found = message.find("id");
    if (found == message.end() || !(id = read_id(*found))) return bad("call has no valid id");
    request.id = *id;
  }

  auto module = message.find("m");
  if (module == message.end() || !module->is_string() || module->get_ref<const std::string&>().empty()) {
    return bad("message names no module", id);
  }
  request.module = module->get<std::string>();
  if (request.kind == BridgeRequestKind::kDescribe) return request;

  auto method = message.find("f");
  if (method == message.end() || !method->is_string() || method->get_ref<const std::string&>().empty()) {
    return bad("message names no method", id);
  }
  request.method = method->get<std::string>();

  auto arguments = message.find("a");
  if (arguments != message.end()) {
    if (!arguments->is_array()) return bad("arguments are not an array", id);
    request.arguments = std::move(*arguments);
  }
  auto functions = message.find("fn");
  if (functions != message.end()) {
    if (!functions->is_object()) return bad("function arguments are not an object", id);
    for (const auto& [key, value] : functions->items()) {
      auto position = read_position(key);
      auto callback = read_id(value);
      if (!position || *position >= request.arguments.size() || !callback) {
        return bad("function argument '" + key + "' is not a valid position and callback id", id);
      }
      request.callbacks[*position] = *callback;
    }
  }
  return request;
}

std::string settle_line(std::uint64_t id, const Result<Json>& outcome) {
  Json message{{"t", "settle"}, {"id", id}, {"ok", outcome.ok()}};
  if (outcome.ok()) {
    message["v"] = outcome.value();
  } else {
    message["code"] = outcome.error().code;
    message["message"] = outcome.error().message;
  }
  return line_of(message);
}

std::string callback_line(std::uint64_t callback_id, const Json& arguments) {
  return line_of(Json{{"t", "cb"}, {"id", callback_id}, {"a", arguments}});
}

std::string release_line(std::uint64_t callback_id) { return line_of(Json{{"t", "release"}, {"id", callback_id}}); }

std::string event_line(std::string_view event, const Json& payload) {
  return line_of(Json{{"t", "event"}, {"name", event}, {"payload", payload}});
}

std::string quit_line(int exit_code) { return line_of(Json{{"t", "quit"}, {"code", exit_code}}); }

std::string error_line(const Error& error) {
  return line_of(Json{{"t", "error"}, {"code", error.code}, {"message", error.message}});
}

std::string sync_answer_line(const Result<Json>& outcome) {
  if (outcome.ok()) return line_of(Json{{"ok", true}, {"v", outcome.value()}});
  return line_of(Json{{"ok", false}, {"code", outcome.error().code}, {"message", outcome.error().message}});
}

}  // namespace vx::platform
