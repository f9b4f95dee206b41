#include "helper/diagnostics_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "common/atomic_file.h"
#include "common/helper_version.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "config/expr_syntax/numbers.h"
#include "diagnostics/bundle/internal/fs.h"
#include "diagnostics/bundle/rules.h"
#include "diagnostics/sources/policies.h"
#include "diagnostics/sources/readback.h"
#include "helper/receipt.h"
#include "helper/text.h"

namespace vx::helper {

namespace fs = std::filesystem;
using sources::FieldSpec;
using sources::SourcePolicy;
using sources::SourcePolicyKind;
namespace rule = sources::rule;

namespace {

constexpr std::uint64_t kInstallFileLimit = 2097152;
constexpr std::uint64_t kContextLimit = 65536;
constexpr std::uint64_t kProcessFailureLimit = 4096;
constexpr std::size_t kProcessFailureUnits = 511;
constexpr std::size_t kBuildNumberUnits = 31;
constexpr std::size_t kMaxSourceIds = 20;
constexpr std::chrono::seconds kPollLimit{60};
constexpr std::chrono::milliseconds kPollInterval{50};

const char* const kRecordSource = "install.record";
const char* const kContextSource = "install.context";
const char* const kProcessSource = "install.process";

// ---- Record rules ----

// In byte order of the names: the filter writes a record's members in the
// order of its rules, and the context document keeps that order.
std::shared_ptr<const sources::FieldPolicy> install_context_rules() {
  static const auto policy = [] {
    std::vector<FieldSpec> fields;
    sources::add_fields(fields, {"appId", "architecture", "brandId", "build", "channel"}, rule::short_text());
    fields.push_back({"helperVersion", rule::version()});
    fields.push_back({"installSessionId", rule::uuid()});
    sources::add_fields(fields, {"platform", "serviceName"}, rule::short_text());
    fields.push_back({"version", rule::version()});
    fields.push_back({"windowsBuild", rule::count()});
    fields.push_back({"windowsBuildStatus", rule::one_of({"ok", "readError"})});
    return sources::make_policy(std::move(fields));
  }();
  return policy;
}

// ---- Registry texts ----

// UTF-16 units of valid UTF-8 text.
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < text.size();) units += decode_utf8_at(text, pos) >= 0x10000 ? 2 : 1;
  return units;
}

// The REG_SZ text before its first NUL, as read into a buffer with room for
// `units` UTF-16 units and the NUL.
std::optional<std::string> registry_text(const platform::RegistryStore& registry, std::string_view key,
                                         std::string_view name, std::size_t units) {
  auto value = registry.get_value(platform::RegistryHive::local_machine, key, name);
  if (!value.ok() || !value->has_value()) return std::nullopt;
  const auto* text = std::get_if<std::string>(&**value);
  if (text == nullptr || !is_valid_utf8(*text)) return std::nullopt;
  std::string_view before_nul(*text);
  before_nul = before_nul.substr(0, before_nul.find('\0'));
  if (utf16_units(before_nul) > units) return std::nullopt;
  return std::string(before_nul);
}

bool is_key_part(std::string_view part) {
  if (part.empty() || part.size() > 64) return false;
  for (char c : part) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// ---- Failures ----

HelperError error70(std::string message) { return helper_error(70, std::move(message)); }

std::string kind_name(bundle::ErrorCategory category) {
  // The category word in the form the debug rendering names kinds:
  // "invalid_input" becomes InvalidInput.
  std::string out;
  bool upper = true;
  for (char c : bundle::category_word(category)) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out;
}

HelperError initialization_error(std::string_view stage, const bundle::BundleError& source) {
  std::string text = "cannot start diagnostic collection: InitializationError { stage: ";
  text += stage;
  text += ", source: Error { kind: " + kind_name(source.category) + ", message: ";
  json::append_json_string(text, source.code);
  if (source.os_error) text += ", code: " + std::to_string(*source.os_error);
  text += " } }";
  return helper_error(73, std::move(text));
}

HelperError io_failure(std::uint32_t code, std::string_view what, const std::string& path, int err) {
  return helper_error(code, std::string(what) + " " + path + ": " + io_form(err));
}

std::string temp_folder(const ExportHooks& hooks) {
  if (!hooks.temp_dir.empty()) return hooks.temp_dir.string();
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && dir[0] == '/') return dir;
  return "/tmp";
}

bundle::BundleResult<bundle::MonoTime> elapsed_between(const bundle::MonoTime& start, const bundle::MonoTime& now) {
  const std::int64_t ns = (static_cast<std::int64_t>(now.seconds) - static_cast<std::int64_t>(start.seconds)) *
                              1000000000 +
                          (static_cast<std::int64_t>(now.nanos) - static_cast<std::int64_t>(start.nanos));
  if (ns < 0) return bundle::bundle_error(bundle::ErrorCategory::kInvalidData, "clock_regressed");
  return bundle::MonoTime{static_cast<std::uint64_t>(ns / 1000000000), static_cast<std::uint32_t>(ns % 1000000000)};
}

// The source list and what the collection takes, built by steps 5 to 8.
struct Assembly {
  sources::SourceRegistry registry;
  InstallCollectionInput input;
};

// Copies the held archive to `partial` (created afresh, never through a
// link) and moves it over `output`, flushing the file and the folder.
HelperStatus deliver_archive(int archive_fd, const std::string& output) {
  const std::string partial = partial_output_path(output);
  if (::unlink(partial.c_str()) != 0 && errno != ENOENT) return io_failure(75, "cannot remove", partial, errno);
  UniqueFd out(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out) return io_failure(75, "cannot create", partial, errno);
  std::array<char, 65536> buffer{};
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(archive_fd, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_failure(75, "cannot read the archive for", partial, errno);
    if (n == 0) break;
    if (auto written = bundle::internal::write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        !written.ok()) {
      return io_failure(75, "cannot write", partial, static_cast<int>(written.error().os_error.value_or(EIO)));
    }
    offset += n;
  }
  if (::fsync(out.get()) != 0) return io_failure(75, "cannot flush", partial, errno);
  struct stat st {};
  if (::fstat(out.get(), &st) != 0 || st.st_size == 0) {
    out.reset();
    (void)::unlink(partial.c_str());
    return helper_error(74, "generated archive is empty");
  }
  out.reset();
  if (::rename(partial.c_str(), output.c_str()) != 0) return io_failure(75, "cannot move the archive to", output, errno);
  const std::string folder = fs::path(output).parent_path().string();
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || ::fsync(dir.get()) != 0) return io_failure(75, "cannot flush", folder, errno);
  return helper_ok();
}

}  // namespace

// ---- Public helpers ----

std::optional<std::string> read_process_failure_text(const platform::RegistryStore& registry, std::string_view brand,
                                                     std::string_view data_dir) {
  std::string_view dir = data_dir;
  while (!dir.empty() && is_separator(dir.back())) dir.remove_suffix(1);
  const std::string last = service_name_of(dir);
  if (!is_key_part(brand) || !is_key_part(last)) return std::nullopt;
  return registry_text(registry, "SOFTWARE\\" + std::string(brand) + "\\" + last, "LastInstallProcessFailure",
                       kProcessFailureUnits);
}

bool accept_process_failure(std::string_view text, const std::optional<std::string>& effective_session,
                            std::string_view version) {
  if (!effective_session) return false;
  auto parsed = json::parse_json_document(text);
  if (!parsed.ok() || !parsed->is_object()) return false;
  const auto& doc = parsed.value();
  auto text_member = [&](const char* name) -> const std::string* {
    auto it = doc.find(name);
    return it != doc.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  const std::string* session = text_member("installSessionId");
  const std::string* observed_version = text_member("version");
  const std::string* outcome = text_member("outcome");
  const std::string* stage = text_member("stage");
  if (session == nullptr || *session != *effective_session) return false;
  if (observed_version == nullptr || *observed_version != version) return false;
  if (outcome == nullptr || *outcome != "failed") return false;
  static const std::set<std::string, std::less<>> kStages = {"source_verify", "helper_process", "request_validate",
                                                             "helper_unavailable"};
  if (stage == nullptr || kStages.count(*stage) == 0) return false;
  auto code = doc.find("exitCode");
  if (code == doc.end()) return false;
  if (code->is_number_unsigned()) return code->get<std::uint64_t>() != 0 && code->get<std::uint64_t>() <= INT64_MAX;
  return code->is_number_integer() && code->get<std::int64_t>() != 0;
}

std::optional<std::uint32_t> parse_windows_build(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  if (!is_valid_utf8(text) || utf16_units(text) > kBuildNumberUnits) return std::nullopt;
  auto number = expr::parse_decimal_u32(text);
  if (!number.ok()) return std::nullopt;
  return number.value();
}

std::optional<std::uint32_t> read_windows_build(const platform::RegistryStore& registry) {
  auto text = registry_text(registry, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentBuildNumber",
                            kBuildNumberUnits);
  if (!text) return std::nullopt;
  return parse_windows_build(*text);
}

std::string service_name_of(std::string_view data_dir) {
  const auto cut = data_dir.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? data_dir : data_dir.substr(cut + 1));
}

std::string partial_output_path(std::string_view output) {
  const auto name_start = output.find_last_of("/\\");
  const std::size_t from = name_start == std::string_view::npos ? 0 : name_start + 1;
  const auto dot = output.rfind('.');
  if (dot == std::string_view::npos || dot <= from) return std::string(output) + ".7z.partial";
  return std::string(output.substr(0, dot)) + ".7z.partial";
}

std::string install_context_json(const InstallContext& context) {
  // Written by hand so the member order is the byte order of the names.
  std::string out = "{";
  auto member = [&](std::string_view name, std::string_view value) {
    if (out.size() > 1) out += ',';
    json::append_json_string(out, name);
    out += ':';
    json::append_json_string(out, value);
  };
  member("appId", context.app_id);
  member("architecture", "x86_64");
  member("brandId", context.brand_id);
  member("build", context.build);
  member("channel", context.channel);
  member("helperVersion", kHelperVersion);
  member("installSessionId", context.install_session_id);
  member("platform", "windows");
  member("serviceName", context.service_name);
  member("version", context.version);
  if (context.windows_build) out += ",\"windowsBuild\":" + std::to_string(*context.windows_build);
  member("windowsBuildStatus", context.windows_build ? "ok" : "readError");
  return out + "}";
}

// ---- The export ----

namespace {

HelperResult<Assembly> assemble_sources(const platform::RegistryStore& registry, const ExportDiagnosticsCommand& c,
                                        const std::optional<std::string>& process_failure) {
  Assembly out;
  const fs::path common = receipt_folder(c.data_dir);
  out.input.identity =
      bundle::BundleIdentity{c.app_id, c.brand, c.version, c.build, c.channel, "windows", "x86_64"};
  out.input.limits = bundle::kBundleArchiveLimits;

  // Step 5: the sessions.
  std::optional<std::string> receipt_session;
  if (auto text = read_file(receipt_path(c.data_dir)); text.ok()) {
    // The receipt's session whatever its text, the empty one included.
    if (auto record = read_receipt_record(text.value())) receipt_session = record->install_session_id;
  }
  const bool given = c.session_id && !c.session_id->empty();
  const std::optional<std::string> effective = given ? c.session_id : receipt_session;
  const bool session_match = !given || receipt_session == c.session_id;

  // Step 6: the installer's files.
  sources::FileRegistration files{common.string(), {}};
  if (session_match) {
    const std::array<std::pair<const char*, const char*>, 3> names = {{
        {"installer.log", "install/last-state.jsonl"},
        {"timeline.log", "install/timeline.jsonl"},
        {"timeline.log.1", "install/timeline-previous.jsonl"},
    }};
    for (const auto& [name, archive_path] : names) {
      std::error_code ec;
      if (!fs::is_regular_file(common / name, ec)) continue;
      files.files.push_back({kInstallFileLimit, name});
      out.input.entries.push_back(SourcePolicy{std::nullopt, name, archive_path, SourcePolicyKind::kRecords,
                                               std::string(name) == "installer.log" ? sources::installer_export_record_policy()
                                                                                    : sources::install_timeline_policy(),
                                               kRecordSource});
    }
  }
  out.input.source_ids.push_back(kRecordSource);
  if (files.files.empty()) {
    out.input.entries.clear();
    out.input.missing.push_back(bundle::SourceStatus{kRecordSource, bundle::SourceState::kNotFound, 0, std::nullopt});
  } else if (!out.registry.insert_file_source(kRecordSource, std::move(files)).ok()) {
    return error70("cannot register installer records");
  }

  // Step 7: the install context.
  // The flags are the caller's and have no size of their own; the collection
  // holds the document to its limit. Memory that runs out while it is written
  // is this step's failure, not an abort.
  const std::optional<std::uint32_t> windows_build = read_windows_build(registry);
  std::string context_text;
  try {
    context_text = install_context_json(InstallContext{c.app_id, c.brand, c.build, c.channel, c.version,
                                                       effective.value_or(""), service_name_of(c.data_dir),
                                                       windows_build});
  } catch (const std::bad_alloc&) {
    return error70("cannot encode install context");
  }
  if (!is_valid_utf8(context_text)) return error70("cannot encode install context");
  if (!out.registry.insert_snapshot(kContextSource, kContextLimit).ok()) return error70("cannot register install context");
  out.input.documents.push_back(
      sources::SnapshotSource{{}, "install/context.json", install_context_rules(), std::move(context_text), kContextSource});
  out.input.source_ids.push_back(kContextSource);

  // Step 8: the installer process's own failure.
  if (process_failure && accept_process_failure(*process_failure, effective, c.version)) {
    if (process_failure->size() > kProcessFailureLimit ||
        !out.registry.insert_snapshot(kProcessSource, kProcessFailureLimit).ok()) {
      return error70("cannot register process observation");
    }
    out.input.documents.push_back(sources::SnapshotSource{{}, "install/process-failure.json", sources::installer_export_record_policy(),
                                                           *process_failure, kProcessSource});
    out.input.source_ids.push_back(kProcessSource);
  }
  return out;
}

bundle::BundleStatus validate_source_list(const std::vector<std::string>& ids) {
  std::set<std::string_view> seen;
  bool ok = ids.size() <= kMaxSourceIds;
  for (const auto& id : ids) ok = ok && bundle::is_valid_source_id(id) && seen.insert(id).second;
  if (!ok) return bundle::bundle_error(bundle::ErrorCategory::kInvalidInput, "invalid_sources");
  return {};
}

// A collection that is running: the service and its collector thread.
struct Collection {
  std::shared_ptr<bundle::BundleCollectorService> service;
  CollectorThread collector;
};

// `work_failure`: why the work folder could not be made; the archive store
// in it then fails to open.
HelperResult<Collection> start_collection(const fs::path& work, const std::optional<bundle::BundleError>& work_failure,
                                          Assembly assembly,
                                          const std::shared_ptr<const bundle::ArchivePassword>& password,
                                          const ExportHooks& hooks) {
  if (auto status = validate_source_list(assembly.input.source_ids); !status.ok()) {
    return initialization_error("ValidateSources", status.error());
  }
  bundle::MonotonicClock clock = hooks.job_clock ? hooks.job_clock : bundle::system_monotonic_clock();
  auto first = bundle::JobClock::make(clock, bundle::make_cancel_flag());
  if (!first.ok()) return initialization_error("Clock", first.error());
  if (work_failure) return initialization_error("ArchiveStore", *work_failure);
  if (auto root = bundle::BundleRoot::prepare(work); !root.ok()) return initialization_error("ArchiveStore", root.error());
  std::optional<bundle::PublishedArchive> published;
  auto recovered = sources::validate_bundle_manifest(work, password, assembly.input.limits, *first.value());
  if (recovered.ok()) {
    if (recovered->has_value()) published = bundle::PublishedArchive{(*recovered)->result, (*recovered)->sources};
  } else {
    const auto kind = recovered.error().category;
    if (kind != bundle::ErrorCategory::kInvalidInput && kind != bundle::ErrorCategory::kInvalidData &&
        kind != bundle::ErrorCategory::kUnexpectedEof) {
      return initialization_error("RecoverArchive", recovered.error());
    }
  }

  auto [sender, receiver] = bundle::make_collector_queue();
  auto busy = std::make_shared<std::atomic<bool>>(false);
  bundle::BundleCollectorOptions options;
  options.root = work;
  options.limits = assembly.input.limits;
  options.source_ids = assembly.input.source_ids;
  options.password = password;
  options.collector_queue = std::move(sender);
  options.collector_busy = busy;
  options.published = std::move(published);
  options.hooks.clock = clock;
  options.hooks.lease_ticks = hooks.lease_ticks;
  auto service = bundle::create_bundle_collector(std::move(options));
  if (!service.ok()) return initialization_error("TaskLedger", service.error());

  auto job = single_use_collection(std::move(assembly.registry), std::move(assembly.input),
                                   hooks.collection ? hooks.collection : InstallCollection(collect_install_sources));
  auto thread = (hooks.start_collector ? hooks.start_collector : CollectorStarter(start_diagnostics_collector))(
      std::move(receiver), busy, std::move(job));
  if (!thread.ok()) return initialization_error("CollectorSpawn", thread.error());
  return Collection{std::move(service).value(), std::move(thread).value()};
}

// Steps 11 and 12's first half: the bundle id of the completed job.
HelperResult<std::string> wait_for_archive(bundle::BundleCollectorService& service, const ExportHooks& hooks) {
  bundle::MonotonicClock clock = hooks.poll_clock ? hooks.poll_clock : bundle::system_monotonic_clock();
  auto started = clock();
  if (!started.ok()) return helper_error(73, started.error().code);
  for (;;) {
    auto snapshot = bundle::read_bundle_snapshot(service);
    if (!snapshot.ok()) return helper_error(73, snapshot.error().code);
    if (!snapshot->job) return helper_error(73, "no_job");
    const bundle::Job& job = *snapshot->job;
    switch (job.phase) {
      case bundle::JobPhase::kCompleted:
        if (!job.result || job.result->bundle_id.empty()) return error70("diagnostic collection returned no archive");
        return job.result->bundle_id;
      case bundle::JobPhase::kCancelled:
        return helper_error(73, "diagnostic collection was cancelled");
      case bundle::JobPhase::kFailed:
        return helper_error(73, "diagnostic collection failed: " + (job.error ? job.error->code : std::string("unknown")));
      default:
        break;
    }
    auto now = clock();
    if (!now.ok()) return helper_error(73, now.error().code);
    auto elapsed = elapsed_between(started.value(), now.value());
    if (!elapsed.ok()) return helper_error(73, elapsed.error().code);
    if (elapsed->seconds >= static_cast<std::uint64_t>(kPollLimit.count())) {
      (void)bundle::cancel_bundle_job(service, job.job_id);
      return helper_error(76, "diagnostic collection timed out");
    }
    if (hooks.sleep) {
      hooks.sleep(kPollInterval);
    } else {
      std::this_thread::sleep_for(kPollInterval);
    }
  }
}

HelperResult<std::shared_ptr<const bundle::ArchivePassword>> archive_password(const ExportHooks& hooks) {
  auto password = hooks.password ? hooks.password() : bundle::ArchivePassword::built_in();
  if (!password || password->text().empty()) return helper_error(72, "diagnostic archive password is unavailable");
  const std::string_view text = password->text();
  bool valid = text.size() >= 32 && text.size() <= 128;
  for (char c : text) valid = valid && c >= 0x21 && c <= 0x7E;
  if (!valid) return helper_error(72, "diagnostic archive password is invalid");
  return password;
}

}  // namespace

HelperStatus export_install_diagnostics(const platform::RegistryStore& registry, const ExportDiagnosticsCommand& command,
                                        const std::optional<std::string>& process_failure, const ExportHooks& hooks) {
  // Step 1: "C:out.7z" and "out.7z" alike are relative here.
  if (command.output.empty() || command.output[0] != '/') return error70("output must be an absolute path");

  // Step 3.
  VX_HELPER_ASSIGN_OR_RETURN(auto password, archive_password(hooks));

  // Step 4: a fresh folder only this process can have made, never a
  // predictable name that something else could have planted first. A
  // failure stops nothing yet: the archive store in it fails to open when
  // the collection starts.
  const std::string temp = temp_folder(hooks);
  std::string pattern = temp + "/rizav-installer-diagnostics-" + std::to_string(::getpid()) + "-XXXXXX";
  std::optional<bundle::BundleError> work_failure;
  if (::mkdtemp(pattern.data()) == nullptr) work_failure = bundle::os_error(errno);
  const fs::path work = pattern;

  // Steps 5 to 8.
  VX_HELPER_ASSIGN_OR_RETURN(Assembly assembly, assemble_sources(registry, command, process_failure));

  // Steps 9 and 10.
  VX_HELPER_ASSIGN_OR_RETURN(Collection collection, start_collection(work, work_failure, std::move(assembly), password, hooks));
  if (auto started = bundle::start_bundle_job(*collection.service); !started.ok()) {
    return helper_error(73, started.error().code);
  }

  // Steps 11 and 12.
  VX_HELPER_ASSIGN_OR_RETURN(std::string bundle_id, wait_for_archive(*collection.service, hooks));
  // The job is completed before its thread lets go of the archive lock; the
  // hold below takes that lock without waiting.
  (void)bundle::wait_until_idle(*collection.service, std::chrono::seconds(10));
  {
    auto hold = bundle::check_archive_lease(*collection.service, bundle_id);
    if (!hold.ok()) return helper_error(74, "cannot open the generated archive: " + hold.error().code);
    if (hooks.after_open) hooks.after_open(hold->path);
    VX_HELPER_TRY(deliver_archive(hold->archive.get(), command.output));
  }
  // The collector ends when the service, the last holder of its queue, is gone.
  collection.service.reset();
  UniqueFd temp_fd(::open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (temp_fd) (void)bundle::internal::remove_tree_at(temp_fd.get(), work.filename().string());
  return helper_ok();
}

}  // namespace vx::helper
