/*
 * Accepts the host's application identity once per process and turns it, with the install
 * metadata, into a shared InstallContext handed to the registrar's callbacks. The C entry and
 * register_install lead to do_register, which parses the texts before taking the lock, then calls
 * registered to compare them with the stored registration or to build a new one. One State,
 * guarded by a mutex, holds the registrar, the accepted registration and the poison flag. The
 * registrar must be set and the early log opened first; otherwise the call fails, stores nothing
 * and can be repeated.
 */
#include "diagnostics/install_registration.h"

#include <algorithm>
#include <mutex>

#include "common/json_reader.h"
#include "common/utf8.h"
#include "diagnostics/early_startup.h"
#include "diagnostics/same_path.h"

namespace vx::diagnostics {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

struct Registration {
  std::string app_id, version, build, channel;
  std::optional<fs::path> legacy_root;
  InstallContextFactory factory;
};

// The mutex guards the other three members, and the registrar's callbacks run while it is held.
// They must not call back into this registration, because std::mutex is not recursive.
struct State {
  std::mutex mutex;
  bool poisoned = false;
  std::optional<Registration> registration;
  InstallRegistrar registrar;
};

State& state() {
  static State instance;
  return instance;
}

bool identity_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.' || c == '_';
}

bool usable_identity(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    if (!identity_char(c)) return false;
  }
  return true;
}

// A ".." is refused because the later path work is purely lexical, and collapsing it without
// looking at the disk could name another folder where a link is involved.
bool plain_path(const fs::path& path) {
  if (!path.is_absolute()) return false;
  for (const auto& part : path) {
    if (part == "..") return false;
  }
  return true;
}

// The nearest folder from `logs_root` upwards that holds `legacy` (or is it).
Result<fs::path> scan_root_for(const fs::path& logs_root, const fs::path& legacy) {
  const fs::path target = legacy.lexically_normal();
  // With logs at /t/app/logs and legacy at /t/logs, the relative paths are ../../logs, ../logs and
  // then logs, so /t is returned. A legacy root equal to the folder gives "." and also matches.
  // has_relative_path ends the walk before the filesystem root, so "/" is never a scan root.
  for (fs::path folder = logs_root.lexically_normal(); folder.has_relative_path(); folder = folder.parent_path()) {
    auto relative = target.lexically_relative(folder);
    if (!relative.empty() && *relative.begin() != "..") return folder;
  }
  return make_error("unrelated_legacy_root", "the legacy root is not below an ancestor of the logs root");
}

Status registered(State& s, const std::array<std::string, 4>& values, const std::optional<fs::path>& legacy);

// A member of the app identity: "unknown" when its text breaks the rule,
// except the app id, which fails the registration.
Result<std::string> read_identity_field(const Json& identity, std::string_view name) {
  const auto member = identity.find(std::string(name));
  if (member == identity.end() || !member->is_string()) {
    return make_error("invalid_metadata", "member " + std::string(name));
  }
  const std::string& text = member->get_ref<const std::string&>();
  if (usable_identity(text)) return text;
  if (name == "appId") return make_error("invalid_app_identity", "appId");
  return std::string("unknown");
}

// The roots the archive's sources are planned under: without a legacy root
// the scan root is the logs root, with one the nearest ancestor holding both.
Result<SourcePlan> build_source_plan(const fs::path& logs_root, const std::optional<fs::path>& legacy,
                                     const std::string& session) {
  if (!plain_path(logs_root) || (legacy && !plain_path(*legacy)) || !is_install_uuid(session)) {
    return make_error("invalid_source_plan", "roots or session id");
  }
  SourcePlan plan{logs_root, legacy, session, logs_root};
  if (legacy) {
    auto scan = scan_root_for(logs_root, *legacy);
    if (!scan) return scan.error();
    plan.scan_root = *scan;
  }
  return plan;
}

Status do_register(std::string_view identity_text, const char* legacy_text) {
  if (identity_text.empty() || identity_text.size() > 4096) return make_error("invalid_metadata", "identity length");
  auto parsed = json::parse_json_document(identity_text, {}, "invalid_metadata");
  if (!parsed) return make_error("invalid_metadata", parsed.error().message);
  const Json& identity = *parsed;
  // Exactly four members, together with the four successful lookups below, means that no other
  // name is present, while their order stays free.
  if (!identity.is_object() || identity.size() != 4) return make_error("invalid_metadata", "four members expected");
  std::array<std::string, 4> values;
  constexpr std::array<std::string_view, 4> kNames = {"appId", "version", "build", "channel"};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    auto value = read_identity_field(identity, kNames[i]);
    if (!value) return value.error();
    values[i] = std::move(value).value();
  }
  std::optional<fs::path> legacy;
  if (legacy_text != nullptr) {
    if (!is_valid_utf8(legacy_text)) return make_error("invalid_source_plan", "legacy root is not UTF-8");
    legacy = fs::path(legacy_text);
  }

  auto& s = state();
  std::unique_lock lock(s.mutex);
  if (s.poisoned) return make_error("install_lock", "an earlier registration faulted");
  // A fault while the lock is held poisons it for the rest of the process.
  struct Poison {
    State& s;
    bool armed = true;
    // Takes effect only on an exception, since a normal return of registered, error results
    // included, disarms it. It is declared after the lock and so destroyed before it, which sets
    // the flag with the mutex still held.
    ~Poison() {
      if (armed) s.poisoned = true;
    }
  } poison{s};
  Status result = registered(s, values, legacy);
  poison.armed = false;
  return result;
}

// Called with s.mutex held. Nothing is stored until the last step, so an error leaves
// s.registration empty and a later call repeats every step, callbacks included. The callbacks must
// therefore cope with being called again after a failure.
Status registered(State& s, const std::array<std::string, 4>& values, const std::optional<fs::path>& legacy) {
  if (s.registration) {
    const Registration& r = *s.registration;
    // Compares the cleaned values, so two different unusable versions both count as "unknown" and
    // match. The has_value test has to come before the dereference of r.legacy_root, which may be
    // empty.
    const bool same = r.app_id == values[0] && r.version == values[1] && r.build == values[2] &&
                      r.channel == values[3] && r.legacy_root.has_value() == legacy.has_value() &&
                      (!legacy || same_path_by_components(*r.legacy_root, *legacy));
    if (same) return ok_status();
    return make_error("install_conflict", "another identity was registered");
  }
  const auto metadata_text = install_metadata();
  const HostProfile* profile = host_profile();
  if (!metadata_text || profile == nullptr) {
    return make_error("bootstrap_required", "the early records have not opened the log");
  }
  auto built = build_install_context(values, legacy, *metadata_text, *profile);
  if (!built) return built.error();
  std::shared_ptr<InstallContext> context = std::move(built).value();

  InstallContextFactory factory{context};
  const NativeConfig config{values[0], profile->brand_id, context->source_ids};
  // 255 is the one answer taken as success. The factory is passed by value, so the one stored
  // below still shares the same context.
  if (!s.registrar.register_local_diagnostics || s.registrar.register_local_diagnostics(config, factory) != 255) {
    return make_error("registration_failed", "the local diagnostics refused the configuration");
  }
  if (!s.registrar.register_upload_transport || !s.registrar.register_upload_transport()) {
    return make_error("upload_registration_failed", "the upload transport could not be installed");
  }
  if (legacy && s.registrar.check_log_session_writer) s.registrar.check_log_session_writer(*legacy);
  // Storing the factory keeps the context alive for as long as the registration lasts.
  s.registration = Registration{values[0], values[1], values[2], values[3], legacy, std::move(factory)};
  return ok_status();
}

}  // namespace

Result<std::shared_ptr<InstallContext>> build_install_context(const std::array<std::string, 4>& values,
                                                              const std::optional<fs::path>& legacy,
                                                              std::string_view metadata_text,
                                                              const HostProfile& profile) {
  auto metadata_parsed = json::parse_json_document(metadata_text, {}, "invalid_context");
  if (!metadata_parsed || !metadata_parsed->is_object()) {
    return make_error("invalid_context", "install metadata");
  }
  const Json& metadata = *metadata_parsed;
  auto text_member = [&](const char* name) -> std::optional<std::string> {
    const auto it = metadata.find(name);
    if (it == metadata.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto logs_root_text = text_member("logsRoot");
  const auto session = text_member("appSessionId");
  if (!logs_root_text || !session) return make_error("invalid_context", "logsRoot and appSessionId");
  const fs::path logs_root(*logs_root_text);
  // The logs folder itself: a trailing separator or "." names no folder below it.
  fs::path logs_folder = logs_root;
  // For /app/logs//. the "." is dropped, leaving /app/logs; for /app/logs/ the empty last name is
  // dropped. Without this, parent_path would give the logs folder itself and the diagnostics
  // folder would land inside it.
  while (logs_folder.has_relative_path() && (logs_folder.filename().empty() || logs_folder.filename() == ".")) {
    logs_folder = logs_folder.parent_path();
  }
  if (!logs_folder.has_relative_path()) return make_error("invalid_root", "the logs root has no parent");

  auto context = std::make_shared<InstallContext>();
  context->diagnostics_root = logs_folder.parent_path() / "diagnostics";
  const auto build_id = text_member("buildId");
  const auto app_version = text_member("appVersion");
  const auto clock = text_member("clockAnchorStatus");
  // The metadata's build id wins when it is a UUID. Otherwise the host's build is used, with "0"
  // turned into "unknown"; a build such as "42" is kept as it is.
  context->identity = {values[0], profile.brand_id, values[1],
                       build_id && is_install_uuid(*build_id) ? *build_id
                                                              : (values[2] == "0" ? "unknown" : values[2]),
                       values[3]};
  auto plan = build_source_plan(logs_root, legacy, *session);
  if (!plan) return plan.error();
  context->plan = std::move(plan).value();
  context->metadata = metadata;
  context->trusted = values[1] != "0" && values[1] != "unknown" && values[3] != "0" && values[3] != "unknown" &&
                     build_id != "unknown" && app_version != "unknown" && clock == "ok";
  context->brand_id = profile.brand_id;
  context->source_ids.assign(kInstallSourceIds.begin(), kInstallSourceIds.end());

  return context;
}

bool is_install_uuid(std::string_view text) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  // The length picks the form: 32 is plain digits, 36 is dashed, 38 is dashed in braces. Cutting
  // one character from each end turns 38 into 36, so braces around 32 plain digits (34 in all) are
  // refused.
  if (text.size() == 32) return std::all_of(text.begin(), text.end(), hex);
  if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}') return false;
    text = text.substr(1, 36);
  }
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !hex(text[i])) return false;
  }
  return true;
}

// Replaces all callbacks at once and keeps a stored registration, so the same identity is then
// accepted without calling the new ones.
void set_install_registrar(InstallRegistrar registrar) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.registrar = std::move(registrar);
}

Status register_install(std::string_view identity, const char* legacy_root) {
  return do_register(identity, legacy_root);
}

// Clears the registrar too, so a test must install its own after this call.
void reset_install_registration_for_testing() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.registration.reset();
  s.poisoned = false;
  s.registrar = {};
}

}  // namespace vx::diagnostics

extern "C" std::int32_t diagnostics_register_install(const char* identity, std::size_t length,
                                                     const char* legacy_root) {
  // No exception may cross the C boundary. One thrown under the lock has already set the poison
  // flag by the time it is caught here, so later calls that reach the lock also return -1.
  try {
    if (identity == nullptr) return -1;
    return vx::diagnostics::register_install(std::string_view(identity, length), legacy_root) ? 0 : -1;
  } catch (...) {
    return -1;
  }
}
