#pragma once
// The mitm section of the compiled configuration: named interception profiles
// with their certificate authority and bypass hosts, the bindings of profiles
// to listeners, and the check that an authority is a self-signed CA whose
// private key belongs to it.
//
// The private key ends up in the compiled text: that text is never logged, and
// whoever stores it creates the file owner-only (0600).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "config/compiler/yaml_lines.h"

namespace vx::compiler {

enum class MitmCaError {
  InvalidArgument,
  UnsupportedAlgorithm,
  UnsupportedCertificate,
  InvalidCertificate,
  InvalidPrivateKey,
  CertificateKeyMismatch,
  CryptographicFailure,
};
std::string_view mitm_ca_error_text(MitmCaError error);

enum class MitmCaAlgorithm { EcdsaP256Sha256, EcdsaP384Sha384, Rsa2048Sha256, Rsa3072Sha256, Rsa4096Sha256 };

struct CaSubject {
  std::string common_name;
  std::optional<std::string> organization;
  std::optional<std::string> organizational_unit;
  std::optional<std::string> state;
  std::optional<std::string> locality;
  std::optional<std::string> country;
};

// Time ticks: 100-nanosecond intervals since 1601-01-01T00:00:00Z.
inline constexpr std::int64_t kTicksPerSecond = 10'000'000;
inline constexpr std::int64_t kUnixEpochTicks = 116'444'736'000'000'000;
std::int64_t ticks_from_unix_seconds(std::int64_t seconds);
std::int64_t current_time_ticks();

struct MitmCaSummary {
  MitmCaAlgorithm algorithm = MitmCaAlgorithm::EcdsaP256Sha256;
  CaSubject subject;
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
  std::string serial_hex;
  std::string fingerprint_sha256_hex;
  std::string certificate_pem;
  std::string private_key_pem;  // PKCS#8 "PRIVATE KEY", CR LF line ends
  std::string certificate_der;
};

vx::Result<MitmCaSummary, MitmCaError> check_mitm_ca(std::string_view certificate_pem,
                                                     std::string_view private_key_pem, std::int64_t now_ticks);
bool is_clean_subject_text(std::string_view text, std::size_t max_bytes);

// A profile's PEM member, trimmed; messages name the profile and the member.
CompileResult<std::string> read_mitm_profile_pem(const Json& profile, std::string_view member,
                                              std::string_view profile_name);
void push_yaml_literal_block(Lines& lines, std::string_view key, std::string_view text);
bool has_control_or_ascii_space(std::string_view text);

using MitmListenerBindings = std::map<std::string, std::string>;
CompileStatus apply_mitm_listener_bindings(EditedLines& lines, const MitmListenerBindings& bindings);
// The same on lines held as strings; on a failure they stay as they were.
CompileStatus apply_mitm_listener_bindings(Lines& lines, const MitmListenerBindings& bindings);

// Checks the request's "mitm" options and appends the section; the text comes
// back unchanged when there is nothing to do.
CompileResult<std::string> write_mitm_section(std::string text, const Json& request, std::int64_t now_ticks);
CompileResult<std::string> write_mitm_section(std::string text, const Json& request);

}  // namespace vx::compiler
