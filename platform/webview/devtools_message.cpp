#include "platform/webview/devtools_message.h"

namespace vx::platform::webview {

namespace {

Error refused(std::string message) { return make_error("devtools_message", std::move(message)); }

}  // namespace

Result<DevToolsMessage> parse_devtools_message(std::string_view text) {
  if (text.size() > kDevToolsMessageLimit) return refused("message is longer than the limit");
  DevToolsJson value = DevToolsJson::parse(text, nullptr, false);
  if (value.is_discarded()) return refused("message is not JSON");
  if (!value.is_object()) return refused("message is not a JSON object");
  DevToolsMessage message;
  if (auto session = value.find("sessionId"); session != value.end()) {
    if (!session->is_string()) return refused("sessionId is not a string");
    message.session_id = session->get<std::string>();
  }
  auto id = value.find("id");
  if (id != value.end()) {
    if (!id->is_number_unsigned()) return refused("id is not a whole number");
    message.kind = DevToolsMessage::Kind::kReply;
    message.id = id->get<std::uint64_t>();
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
  std::string text = command.dump(-1, ' ', false, DevToolsJson::error_handler_t::replace);
  text.push_back('\0');
  return text;
}

}  // namespace vx::platform::webview
