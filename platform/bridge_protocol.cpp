#include "platform/bridge_protocol.h"

#include <charconv>
#include <cmath>
#include <map>

#include <cmath>
#include <limits>

#include "common/crypto.h"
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

// The value of one "x" entry: an ArrayBuffer's bytes or a non-finite number.
std::optional<Json> extended_value(const Json& entry) {
  if (!entry.is_object() || entry.size() != 1) return std::nullopt;
  if (auto bytes = entry.find("ab"); bytes != entry.end() && bytes->is_string()) {
    auto decoded = base64_decode(bytes->get_ref<const std::string&>());
    if (!decoded.ok()) return std::nullopt;
    return modules::array_buffer(std::vector<std::uint8_t>(decoded->begin(), decoded->end()));
  }
  if (auto number = entry.find("n"); number != entry.end() && number->is_string()) {
    const auto& text = number->get_ref<const std::string&>();
    if (text == "NaN") return Json(std::numeric_limits<double>::quiet_NaN());
    if (text == "Infinity") return Json(std::numeric_limits<double>::infinity());
    if (text == "-Infinity") return Json(-std::numeric_limits<double>::infinity());
  }
  return std::nullopt;
}

std::string binary_text(const Json& value) {
  const auto& bytes = value.get_binary();
  return base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Nested binary values cross as tagged members (kNestedArrayBufferTag); true
// when the value held one.
bool tag_nested_binary(Json& value) {
  if (value.is_binary()) {
    value = Json{{std::string(kNestedArrayBufferTag), binary_text(value)}};
    return true;
  }
  bool found = false;
  if (value.is_structured()) {
    for (auto& item : value) found = tag_nested_binary(item) || found;
  }
  return found;
}

// The reverse, for arguments: a tagged member whose text is not base64 is
// refused.
bool untag_nested_binary(Json& value) {
  if (value.is_object() && value.size() == 1) {
    auto tag = value.find(kNestedArrayBufferTag);
    if (tag != value.end()) {
      if (!tag->is_string()) return false;
      auto decoded = base64_decode(tag->get_ref<const std::string&>());
      if (!decoded.ok()) return false;
      value = modules::array_buffer(std::vector<std::uint8_t>(decoded->begin(), decoded->end()));
      return true;
    }
  }
  if (value.is_structured()) {
    for (auto& item : value) {
      if (!untag_nested_binary(item)) return false;
    }
  }
  return true;
}

// A settled or answered value: binary as base64 with "ab", undefined as no "v",
// nested binary values tagged and flagged with "bin".
void put_value(Json& message, const Json& value) {
  if (value.is_discarded()) return;
  if (value.is_binary()) {
    message["v"] = binary_text(value);
    message["ab"] = true;
    return;
  }
  message["v"] = value;
  if (tag_nested_binary(message["v"])) message["bin"] = true;
}

// Native text that is not valid UTF-8 must not end the channel: replace it.
std::string line_of(const Json& message) {
  return message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::optional<double> read_metric(const Json& layout, const char* name) {
  auto found = layout.find(name);
  if (found == layout.end()) return 0.0;
  if (!found->is_number()) return std::nullopt;
  double value = found->get<double>();
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

Result<BridgeRequest, BridgeRequestError> read_view_request(Json& message, BridgeRequest request,
                                                            std::optional<std::uint64_t> id) {
  static const std::map<std::string, ViewOperation, std::less<>> kOperations{
      {"create", ViewOperation::kCreate}, {"update", ViewOperation::kUpdate},   {"mount", ViewOperation::kMount},
      {"unmount", ViewOperation::kUnmount}, {"layout", ViewOperation::kLayout}, {"command", ViewOperation::kCommand},
      {"destroy", ViewOperation::kDestroy}};
  auto op = message.find("op");
  if (op == message.end() || !op->is_string()) return bad("view request names no operation", id);
  auto operation = kOperations.find(op->get_ref<const std::string&>());
  if (operation == kOperations.end()) return bad("unknown view operation '" + op->get<std::string>() + "'", id);
  request.view_operation = operation->second;
  auto tag = message.find("tag");
  auto tag_value = tag == message.end() ? std::nullopt : read_id(*tag);
  if (!tag_value || *tag_value == 0) return bad("view request has no valid tag", id);
  request.view_tag = static_cast<std::int64_t>(*tag_value);
  switch (request.view_operation) {
    case ViewOperation::kCreate: {
      auto name = message.find("name");
      if (name == message.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) {
        return bad("view request names no component", id);
      }
      request.module = name->get<std::string>();
      [[fallthrough]];
    }
    case ViewOperation::kUpdate: {
      auto props = message.find("props");
      if (props != message.end()) {
        if (!props->is_object()) return bad("view props are not an object", id);
        request.props = std::move(*props);
      }
      break;
    }
    case ViewOperation::kLayout: {
      auto layout = message.find("layout");
      if (layout == message.end() || !layout->is_object()) return bad("view layout is not an object", id);
      auto x = read_metric(*layout, "x"), y = read_metric(*layout, "y");
      auto width = read_metric(*layout, "width"), height = read_metric(*layout, "height");
      auto scale = layout->contains("pointScaleFactor") ? read_metric(*layout, "pointScaleFactor") : 1.0;
      if (!x || !y || !width || !height || !scale || *width < 0 || *height < 0 || *scale <= 0) {
        return bad("view layout holds a value that is not a valid number", id);
      }
      request.layout = modules::LayoutMetrics{*x, *y, *width, *height, static_cast<float>(*scale)};
      break;
    }
    case ViewOperation::kCommand: {
      auto command = message.find("command");
      if (command == message.end() || !command->is_string()) return bad("view command has no name", id);
      request.method = command->get<std::string>();
      auto arguments = message.find("a");
      if (arguments != message.end()) {
        if (!arguments->is_array()) return bad("arguments are not an array", id);
        request.arguments = std::move(*arguments);
      }
      break;
    }
    default:
      break;
  }
  return request;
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
  } else if (kind == "view") {
    request.kind = BridgeRequestKind::kView;
  } else {
    return bad("unknown message type '" + kind + "'");
  }

  std::optional<std::uint64_t> id;
  if (request.kind == BridgeRequestKind::kCall || request.kind == BridgeRequestKind::kView) {
    auto found = message.find("id");
    if (found == message.end() || !(id = read_id(*found))) return bad("call has no valid id");
    request.id = *id;
  } else if (request.kind == BridgeRequestKind::kSync) {
    if (auto found = message.find("id"); found != message.end()) {
      if (!(id = read_id(*found))) return bad("call has no valid id");
      request.id = *id;
    }
  }
  if (request.kind == BridgeRequestKind::kView) return read_view_request(message, std::move(request), id);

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
    if (!untag_nested_binary(request.arguments)) return bad("a nested ArrayBuffer is not valid base64", id);
  }
  auto extended = message.find("x");
  if (extended != message.end()) {
    if (!extended->is_object()) return bad("extended arguments are not an object", id);
    for (const auto& [key, entry] : extended->items()) {
      auto position = read_position(key);
      auto value = extended_value(entry);
      if (!position || *position >= request.arguments.size() || !value) {
        return bad("extended argument '" + key + "' is not a valid position and value", id);
      }
      request.arguments[*position] = std::move(*value);
    }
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
    put_value(message, outcome.value());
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

std::string view_event_line(std::int64_t tag, std::string_view event, const Json& payload) {
  return line_of(Json{{"t", "viewEvent"}, {"tag", tag}, {"name", event}, {"payload", payload}});
}

std::string quit_line(int exit_code) { return line_of(Json{{"t", "quit"}, {"code", exit_code}}); }

std::string error_line(const Error& error) {
  return line_of(Json{{"t", "error"}, {"code", error.code}, {"message", error.message}});
}

std::string sync_answer_line(const Result<Json>& outcome) {
  if (outcome.ok()) {
    Json message{{"ok", true}};
    put_value(message, outcome.value());
    return line_of(message);
  }
  return line_of(Json{{"ok", false}, {"code", outcome.error().code}, {"message", outcome.error().message}});
}

}  // namespace vx::platform
