/*
 * Turns raw DevTools text into typed messages and builds the commands that go the other way.
 * Incoming text passes a size check, the shared JSON reader and a conversion into the engine's
 * value type, and is then sorted into reply or event by whether it carries an id. Input that
 * breaks the expected shape comes back as an error with a reason, not as a partly filled message.
 */
#include "platform/webview/devtools_message.h"

#include "common/json_reader.h"

namespace vx::platform::webview {

namespace {

Error refused(std::string message) { return make_error("devtools_message", std::move(message)); }

// The reader's value, its texts and containers moved, not copied: a message
// may carry megabytes (a screenshot).
DevToolsJson moved_into_engine_value(nlohmann::ordered_json&& value) {
  // Containers are rebuilt level by level because the two JSON types store members differently:
  // ordered_json keeps insertion order, the engine's value sorts by key.
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::object: {
      DevToolsJson out = DevToolsJson::object();
      auto& members = out.get_ref<DevToolsJson::object_t&>();
      for (auto& [key, member] : value.get_ref<nlohmann::ordered_json::object_t&>()) {
        members.emplace(key, moved_into_engine_value(std::move(member)));
      }
      return out;
    }
    case nlohmann::ordered_json::value_t::array: {
      DevToolsJson out = DevToolsJson::array();
      auto& elements = out.get_ref<DevToolsJson::array_t&>();
      auto& from = value.get_ref<nlohmann::ordered_json::array_t&>();
      elements.reserve(from.size());
      for (auto& element : from) elements.push_back(moved_into_engine_value(std::move(element)));
      return out;
    }
    case nlohmann::ordered_json::value_t::string:
      return DevToolsJson(std::move(value.get_ref<std::string&>()));
    default:
      // Numbers, booleans and null are cheap to copy, and an unsigned number stays unsigned, which
      // the id check in parse_devtools_message relies on.
      return DevToolsJson(value);
  }
}

}  // namespace

Result<DevToolsJson> read_devtools_json(std::string_view text) {
  auto value = json::parse_json_document(text);
  if (!value.ok()) return value.error();
  return moved_into_engine_value(std::move(value).value());
}

Result<DevToolsMessage> parse_devtools_message(std::string_view text) {
  // Checked before parsing, so an oversized text costs no parse; a text of exactly the limit still
  // passes.
  if (text.size() > kDevToolsMessageLimit) return refused("message is longer than the limit");
  auto read = read_devtools_json(text);
  if (!read.ok()) return refused("message is not JSON: " + read.error().message);
  DevToolsJson value = std::move(read).value();
  if (!value.is_object()) return refused("message is not a JSON object");
  DevToolsMessage message;
  if (auto session = value.find("sessionId"); session != value.end()) {
    if (!session->is_string()) return refused("sessionId is not a string");
    message.session_id = session->get<std::string>();
  }
  auto id = value.find("id");
  // The presence of an id alone makes this a reply, even if a method is there too. An id of -1 or
  // 1.5 is refused.
  if (id != value.end()) {
    if (!id->is_number_unsigned()) return refused("id is not a whole number");
    message.kind = DevToolsMessage::Kind::kReply;
    message.id = id->get<std::uint64_t>();
    // An error takes precedence over a result, and a set error_code is what marks the reply as
    // failed. The code is required, the text is optional and stays empty if missing.
    if (auto error = value.find("error"); error != value.end()) {
      if (!error->is_object()) return refused("error is not an object");
      auto code = error->find("code");
      if (code == error->end() || !code->is_number_integer()) return refused("error has no code");
      message.error_code = code->get<std::int64_t>();
      if (auto text_member = error->find("message"); text_member != error->end() && text_member->is_string()) {
        message.error_message = text_member->get<std::string>();
      }
      return message;
    }
    auto result = value.find("result");
    if (result == value.end() || !result->is_object()) return refused("reply has no result object");
    message.result = std::move(*result);
    return message;
  }
  auto method = value.find("method");
  if (method == value.end() || !method->is_string() || method->get_ref<const std::string&>().empty()) {
    return refused("message is neither a reply nor an event");
  }
  message.method = method->get<std::string>();
  auto params = value.find("params");
  // Absent params become an empty object, since the field must hold an object for events; an
  // explicit null is refused below.
  if (params == value.end()) {
    message.params = DevToolsJson::object();
  } else if (params->is_object()) {
    message.params = std::move(*params);
  } else {
    return refused("event params are not an object");
  }
  return message;
}

std::string devtools_command(std::uint64_t id, std::string_view method, const DevToolsJson& params,
                             std::string_view session_id) {
  DevToolsJson command{{"id", id}, {"method", method}, {"params", params.is_null() ? DevToolsJson::object() : params}};
  if (!session_id.empty()) command["sessionId"] = session_id;
  // The replace handler substitutes invalid UTF-8 where the default one would throw. A NUL inside
  // a string is written as an escape, so the byte appended next is the only raw NUL and ends the
  // message.
  std::string text = command.dump(-1, ' ', false, DevToolsJson::error_handler_t::replace);
  text.push_back('\0');
  return text;
}

}  // namespace vx::platform::webview
