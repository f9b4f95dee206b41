#pragma once
// The C entries of the module's configuration tools. Text arguments are a
// pointer and a byte length; the answer comes back through `result` as a
// native string, the status through `status`; the return value is the
// failure message (a native string) or null. Release both with
// native_string_free.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

extern "C" {

char* vezeruv_compile_vpn_configuration(const char* request, std::size_t request_len, char** result,
                                        std::uint32_t* status);
char* vezeruv_inspect_remote_yaml(const char* request, std::size_t request_len, char** result, std::uint32_t* status);
char* vezeruv_decode_shadowsocks_uris(const char* request, std::size_t request_len, char** result,
                                      std::uint32_t* status);
char* vezeruv_parse_mobile_subscription(const char* body, std::size_t body_len, char** result, std::uint32_t* status);
}

namespace vx::compiler {

// The ACL sanitiser ("sanitizeAclFile") in the same calling shape, given the
// folders its destination may lie in: the user's application data folders,
// which the bridge's `vezeruv_sanitize_acl_file` (runtime/) hands it. The
// configuration code itself knows no folders of the machine.
char* sanitize_acl_file_entry(const char* source, std::size_t source_len, const char* destination,
                              std::size_t destination_len, std::span<const std::filesystem::path> data_folders,
                              char** result, std::uint32_t* status);

}  // namespace vx::compiler
