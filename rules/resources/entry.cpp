/*
 * Carries calls from the C interface to the rule-resource code and back. A command passes a buffer
 * check, JSON parsing and rule_resources_dispatch, and its outcome becomes one zero-terminated
 * JSON text; a failure on the way becomes an object with an "error" member, and null is left for
 * when no reply can be built. The request-id entries check an id, pass it on and report nothing
 * back.
 */
#include "rules/resources/entry.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "common/ffi.h"
#include "common/json_reader.h"
#include "common/utf8.h"
#include "rules/resources/cancel.h"

namespace {

constexpr std::string_view kInvalidBuffer = "Invalid ACL FFI buffer";
constexpr std::string_view kCommandFault = "ACL command failed unexpectedly";

// Null is refused even with length 0. The signed cast refuses lengths of 2^63 and above, which
// turn negative.
bool valid_buffer(const std::uint8_t* data, std::size_t len) {
  return data != nullptr && static_cast<std::int64_t>(len) >= 0;
}

// A reply text with no zero byte inside, or null.
char* into_reply(const std::string& text) {
  // A C caller reads up to the first zero byte, so a text with one inside would arrive cut short.
  if (text.find('\0') != std::string::npos) return nullptr;
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

std::string error_reply(std::string_view message) {
  vx::rules::Json reply = vx::rules::Json::object();
  reply["error"] = message;
  // The message may hold bytes that are not UTF-8: `replace` writes U+FFFD for them, where
  // `strict` would throw and lose the reply.
  return reply.dump(-1, ' ', false, vx::rules::Json::error_handler_t::replace);
}

std::optional<std::string> read_request_id(const std::uint8_t* data, std::size_t len) {
  if (!valid_buffer(data, len)) return std::nullopt;
  std::string id(reinterpret_cast<const char*>(data), len);
  if (!vx::is_valid_utf8(id)) return std::nullopt;
  return id;
}

}  // namespace

extern "C" char* acl_updater_command(const std::uint8_t* data, std::size_t len, AclProgressCallback progress,
                                     void* context) {
  using vx::rules::Json;
  if (!valid_buffer(data, len)) {
    return vx::ffi_guard([&] { return into_reply(error_reply(kInvalidBuffer)); }, []() -> char* { return nullptr; });
  }
  // Declared outside the guards because the first fills it and the second reads it. It holds a
  // Json reply or an error's text.
  vx::rules::DispatchResult result = std::string();
  const bool ran = vx::ffi_guard(
      [&] {
        const std::string_view text(reinterpret_cast<const char*>(data), len);
        vx::json::JsonReaderOptions options;
        // A command nests at most 127 levels.
        options.depth_budget = vx::json::depth_budget_for_levels(127);
        options.duplicates = vx::json::DuplicateMembers::kKeepLaterInPlace;
        auto command = vx::json::parse_json_document(text, options);
        if (!command.ok()) {
          result = command.error().message;
          return true;
        }
        result = vx::rules::rule_resources_dispatch(std::move(command).value(), {progress, context});
        return true;
      },
      [&] {
        result = std::string(kCommandFault);
        return true;
      });
  (void)ran;
  // Serialising has its own guard: the strict dump throws on a string that is not UTF-8, and the
  // answer is then null.
  return vx::ffi_guard(
      [&]() -> char* {
        if (const auto* reply = std::get_if<Json>(&result)) {
          return into_reply(reply->dump(-1, ' ', false, Json::error_handler_t::strict));
        }
        return into_reply(error_reply(std::get<std::string>(result)));
      },
      []() -> char* { return nullptr; });
}

extern "C" void acl_request_register(const std::uint8_t* data, std::size_t len) {
  vx::ffi_guard(
      [&] {
        // An unusable id is dropped silently.
        if (auto id = read_request_id(data, len)) vx::rules::register_active_request(*id);
      },
      [] {});
}

extern "C" void acl_request_cancel(const std::uint8_t* data, std::size_t len) {
  vx::ffi_guard(
      [&] {
        if (auto id = read_request_id(data, len)) vx::rules::cancel_active_request(*id);
      },
      [] {});
}

extern "C" void acl_request_unregister(const std::uint8_t* data, std::size_t len) {
  vx::ffi_guard(
      [&] {
        if (auto id = read_request_id(data, len)) vx::rules::unregister_active_request(*id);
      },
      [] {});
}
