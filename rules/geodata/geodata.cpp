/*
 * Reduces a geosite manifest to a fixed set of facts or a single refusal word, and opens files
 * without following a link in the last path component. The kind of an opened file is tested on its
 * descriptor, and system errors can then be mapped to one of three words. The process-wide state
 * is created on first use and carries its own mutex.
 */
#include "rules/geodata/geodata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/json_reader.h"
#include "net/egress/io_error.h"

namespace vx::rules {
namespace {

using OJson = nlohmann::ordered_json;
constexpr std::uint64_t kMaxSafeSize = (std::uint64_t{1} << 53) - 1;

// 64 digits spell the 32 bytes of a SHA-256; upper and lower case both pass.
bool hex64(const OJson& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The pointer leads into the given object, so it is valid only while that object lives unchanged.
const OJson* member(const OJson& object, std::string_view name) {
  auto it = object.find(std::string(name));
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

modules::PackageProvider make_geodata_package_provider() { return modules::attributed_modules_provider(); }

GeodataState& geodata_state() {
  // Never deleted, so threads still running at process exit cannot meet a destroyed mutex.
  static auto* state = new GeodataState();
  return *state;
}

Result<OJson, std::string> diagnose_geosite_manifest(const OJson& manifest) {
  const std::string invalid = "invalid_manifest";
  if (!manifest.is_object()) return invalid;
  const OJson* schema = member(manifest, "schema");
  if (schema == nullptr || !schema->is_number_integer() || *schema != 2) return invalid;
  const OJson* source = member(manifest, "source");
  if (source == nullptr || !source->is_string() || (*source != "downloaded" && *source != "bundled")) return invalid;
  const std::string& source_word = source->get_ref<const std::string&>();
  const OJson* version = member(manifest, "version");
  if (version == nullptr || !version->is_string()) return invalid;
  const auto& version_text = version->get_ref<const std::string&>();
  // The version must be the source word, a dash and 64 hex digits. The prefix test comes first and
  // keeps substr in range: for "bundled" the digits start at index 8.
  if (!version_text.starts_with(source_word + "-") || !hex64(OJson(version_text.substr(source_word.size() + 1)))) {
    return invalid;
  }
  const OJson* rule_set = member(manifest, "geositeRuleSet");
  if (rule_set == nullptr || !rule_set->is_object()) return invalid;
  const OJson* sha = member(*rule_set, "sha256");
  const OJson* size = member(*rule_set, "size");
  // The unsigned test refuses negative and fractional sizes before the value is read as 64 bits.
  if (sha == nullptr || !hex64(*sha) || size == nullptr || !size->is_number_unsigned() ||
      size->get<std::uint64_t>() > kMaxSafeSize) {
    return invalid;
  }
  OJson out = OJson::object();
  out["status"] = "ok";
  out["manifestSchema"] = 2;
  out["version"] = version_text;
  out["source"] = source_word;
  out["declaredSha256"] = *sha;
  out["declaredBytes"] = size->get<std::uint64_t>();
  // Optional: a malformed value is left out of the facts and does not refuse the manifest.
  if (const OJson* source_sha = member(manifest, "sourceSha256"); source_sha != nullptr && hex64(*source_sha)) {
    out["sourceSha256"] = *source_sha;
  }
  // A time past 64 bits is later than every time a member holds: it stands at the largest one.
  if (const OJson* updated = member(manifest, "updatedAtMs")) {
    if (const auto at = json::saturating_unsigned_value(*updated)) out["updatedAtMs"] = *at;
  }
  return out;
}

std::string_view file_error_code_word(const Error& error) {
  switch (egress::io_error_kind_of(error)) {
    case egress::IoErrorKind::not_found: return "not_found";
    case egress::IoErrorKind::permission_denied: return "permission_denied";
    default: return "read_error";
  }
}

Result<int> open_geosite_file_checked(const std::string& path, bool expect_folder) {
  // O_NONBLOCK keeps the open from waiting for a writer when a FIFO stands at the path.
  const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (expect_folder ? O_DIRECTORY : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    // O_NOFOLLOW reports a link as ELOOP; O_DIRECTORY reports something other than a folder as
    // ENOTDIR.
    if (errno == ELOOP || errno == ENOTDIR) return make_error("invalid_manifest_file_type", "not a plain " + std::string(expect_folder ? "folder" : "file"));
    return egress::os_io_error(errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return egress::os_io_error(error);
  }
  // A folder can be opened read-only without O_DIRECTORY, so this is where one in place of a file
  // is refused. Using the descriptor tests the very object that was opened, even if the path has
  // changed since.
  const bool right_kind = expect_folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  if (!right_kind) {
    ::close(fd);
    return make_error("invalid_manifest_file_type", "not a plain " + std::string(expect_folder ? "folder" : "file"));
  }
  return fd;
}

}  // namespace vx::rules
