#include "config/compiler/config_tool_entries.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/atomic_file.h"
#include "common/contained_path.h"
#include "common/ffi.h"
#include "common/utf8.h"
#include "config/compiler/compiler.h"
#include "config/compiler/section_seam.h"
#include "config/compiler/subscription.h"

namespace {

using vx::NativeError;
using vx::compiler::CompileError;
using vx::compiler::CompileResult;

constexpr std::string_view kRequestLabel = "request";
constexpr std::string_view kSubscriptionLabel = "subscription body";
constexpr std::string_view kAclSourceLabel = "ACL source path";
constexpr std::string_view kAclDestinationLabel = "ACL destination path";
constexpr std::string_view kAclMissingResult = "ACL sanitiser result pointer is missing";

std::variant<std::string, NativeError> to_outcome(CompileResult<std::string> result) {
  if (result.ok()) return std::move(result).value();
  CompileError error = std::move(result).error();
  // Only the text crosses; the label tells a field error from a message.
  if (error.is_field()) return NativeError::wrapped(std::move(error.message));
  return NativeError::message(std::move(error.message));
}

char* run_config_tool_call(const char* data, std::size_t len, char** result, std::uint32_t* status,
                           std::string_view label, CompileResult<std::string> (*operation)(std::string_view)) {
  return vx::ffi_run_text_entry(status, result, data, len, label,
                                [operation](const std::string& text) { return to_outcome(operation(text)); });
}

vx::Result<std::string> sanitize_acl_file(const std::string& source, const std::string& destination,
                                         std::span<const std::filesystem::path> data_folders) {
  auto fail = [](std::string message) { return vx::make_error("acl_sanitize_failed", std::move(message)); };
  if (vx::trim_unicode_white_space(source).empty()) return fail("ACL source path is empty");
  if (vx::trim_unicode_white_space(destination).empty()) return fail("ACL destination path is empty");
  // The message names the source once, then what the system said (a folder
  // is "Is a directory"). A FIFO or device is refused before it is read; a
  // file is read whole at any size.
  std::string raw;
  const int read_error = vx::read_file_bytes(source, vx::kWholeFile, raw);
  if (read_error != 0) {
    const std::string why = read_error == vx::kNotRegularFile ? "it is not a regular file" : std::strerror(read_error);
    return fail("Failed to read the ACL file " + source + ": " + why);
  }
  if (!vx::is_valid_utf8(raw)) {
    return fail("Failed to read the ACL file " + source + ": stream did not contain valid UTF-8");
  }
  std::string sanitized = vx::compiler::compiler_sections().sanitize_acl_text(raw);
  if (vx::trim_unicode_white_space(sanitized).empty()) return fail("The sanitized ACL file is empty");
  // The bundle names the destination: it stays inside the application's data
  // folders, and only a regular file there is ever replaced.
  auto target = vx::file_inside_folders(destination, data_folders, "the application data folders");
  if (!target.ok()) return fail("Failed to write the ACL file " + target.error().message);
  struct stat existing {};
  if (::lstat(target->c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
    return fail("Failed to write the ACL file " + destination + ": it is not a regular file");
  }
  // The new text replaces the old one by a rename: a failure leaves the old
  // destination as it was.
  vx::AtomicWriteOptions options;
  options.create_parents = true;
  if (auto written = vx::write_file_atomic(*target, sanitized, options); !written.ok()) {
    return fail("Failed to write the ACL file " + destination + ": " + written.error().message);
  }
  nlohmann::ordered_json answer;
  answer["rawSize"] = raw.size();
  answer["sanitizedSize"] = sanitized.size();
  answer["lineCount"] = static_cast<std::size_t>(std::count(sanitized.begin(), sanitized.end(), '\n')) + 1;
  return answer.dump();
}

}  // namespace

extern "C" {

char* vezeruv_compile_vpn_configuration(const char* request, std::size_t request_len, char** result,
                                        std::uint32_t* status) {
  return run_config_tool_call(request, request_len, result, status, kRequestLabel,
                              vx::compiler::compile_vpn_configuration);
}

char* vezeruv_inspect_remote_yaml(const char* request, std::size_t request_len, char** result, std::uint32_t* status) {
  return run_config_tool_call(request, request_len, result, status, kRequestLabel,
                              vx::compiler::inspect_remote_yaml);
}

char* vezeruv_decode_shadowsocks_uris(const char* request, std::size_t request_len, char** result,
                                      std::uint32_t* status) {
  return run_config_tool_call(request, request_len, result, status, kRequestLabel,
                              vx::compiler::decode_shadowsocks_uris);
}

char* vezeruv_parse_mobile_subscription(const char* body, std::size_t body_len, char** result, std::uint32_t* status) {
  // The import's message goes to the bundle as it is, without a label.
  return vx::ffi_run_text_entry(status, result, body, body_len, kSubscriptionLabel,
                                [](const std::string& text) -> std::variant<std::string, NativeError> {
                                  auto answer = vx::compiler::import_subscription(text);
                                  if (answer.ok()) return std::move(answer).value();
                                  return NativeError::message(std::move(answer).error().message);
                                },
                                vx::FailureText::kTextOnly);
}

}  // extern "C"

namespace vx::compiler {

char* sanitize_acl_file_entry(const char* source, std::size_t source_len, const char* destination,
                              std::size_t destination_len, std::span<const std::filesystem::path> data_folders,
                              char** result, std::uint32_t* status) {
  if (result == nullptr) {
    vx::ffi_set_status(status, vx::RizavErrorCode::kInvalidArgument);
    return vx::ffi_into_c_string(kAclMissingResult);
  }
  *result = nullptr;
  return vx::ffi_guard(
      [&]() -> char* {
        auto source_path = vx::ffi_read_utf8_arg(source, source_len, kAclSourceLabel);
        if (!source_path.ok()) {
          vx::ffi_set_status(status, vx::RizavErrorCode::kInvalidArgument);
          return vx::ffi_into_c_string(source_path.error().message);
        }
        auto destination_path = vx::ffi_read_utf8_arg(destination, destination_len, kAclDestinationLabel);
        if (!destination_path.ok()) {
          vx::ffi_set_status(status, vx::RizavErrorCode::kInvalidArgument);
          return vx::ffi_into_c_string(destination_path.error().message);
        }
        auto answer = sanitize_acl_file(source_path.value(), destination_path.value(), data_folders);
        if (!answer.ok()) {
          vx::ffi_set_status(status, vx::RizavErrorCode::kInvalidConfig);
          return vx::ffi_into_c_string(vx::native_error_display(NativeError::message(answer.error().message)));
        }
        *result = vx::ffi_into_c_string(answer.value());
        vx::ffi_set_status(status, vx::RizavErrorCode::kNone);
        return nullptr;
      },
      [&]() -> char* {
        native_string_free(*result);
        *result = nullptr;
        vx::ffi_set_status(status, vx::RizavErrorCode::kInternal);
        return vx::ffi_into_c_string(vx::kEntryFaultMessage);
      });
}

}  // namespace vx::compiler
