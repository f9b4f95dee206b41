#include "diagnostics/kit/system_inventory.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/utf8.h"
#include "diagnostics/kit/internal/observed_at.h"
#include "diagnostics/kit/internal/sources_cell.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/service_manager.h"

namespace vx::diagnostics::kit {
namespace {

using Json = nlohmann::json;  // members in ascending byte order of their keys
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kBudgetCapMs = 5000;
constexpr std::size_t kPackageStatusLimit = 64u << 20;
constexpr std::size_t kLineLimit = 8192;
constexpr std::size_t kStreamByteLimit = 1046528;
constexpr std::size_t kConfigNameLimit = 128;
constexpr std::string_view kUninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// The value buffer of an uninstall text (513 UTF-16 units with the NUL) and
// the name buffer of a subkey (255 UTF-16 units, up to three UTF-8 bytes each).
constexpr std::size_t kValueBufferBytes = 1026;
constexpr std::size_t kKeyNameBytes = 768;

// Raised only along "not_attempted" < "ok" < "permission_denied" < "error" < "timeout".
enum class Status { not_attempted, ok, permission_denied, error, timeout };
std::string_view word(Status status) {
  switch (status) {
    case Status::not_attempted: return "not_attempted";
    case Status::ok: return "ok";
    case Status::permission_denied: return "permission_denied";
    case Status::error: return "error";
    case Status::timeout: return "timeout";
  }
  return "error";
}
void raise(Status& status, Status to) { status = std::max(status, to); }

using Sources = internal::SourcesCell<InventorySources>;

struct Stream {
  int number = 0;
  std::size_t max_lines = 0;
  std::size_t lines = 0, bytes = 0;
  std::uint64_t read_errors = 0, permission_denied = 0, parse_errors = 0;
  bool truncated = false, time_limit = false;
};

class Collector {
 public:
  Collector(InventoryRecordSink sink, void* context, std::uint32_t budget_ms)
      : sink_(sink), context_(context), deadline_(Clock::now() + std::chrono::milliseconds(std::min(budget_ms, kBudgetCapMs))) {
    observed_at_ = internal::observed_at_text();
    apps_.number = 1;
    apps_.max_lines = 1000;
    services_.number = 2;
    services_.max_lines = 2000;
    sources_ = Sources::instance().copy();
  }

  // A fault that escapes a step ends the steps still to come; it counts a
  // read error on each stream, and the summaries still say what came of it.
  std::int32_t run() {
    try {
      collect_services();
      collect_registry();
      collect_packages();
      collect_configurations();
    } catch (...) {
      ++apps_.read_errors;
      ++services_.read_errors;
    }
    return write_inventory_summaries();
  }

 private:
  // Whether a step may go on writing to `stream`.
  bool guard(Stream& stream) {
    if (failed_ || finished_) return false;
    if (Clock::now() >= deadline_) stream.time_limit = true;
    return !stream.truncated && !stream.time_limit;
  }

  bool write_inventory_line(Stream& stream, const Json& record) {
    if (failed_ || finished_) return false;
    if (Clock::now() >= deadline_) stream.time_limit = true;
    if (stream.truncated || stream.time_limit) return false;
    const std::string text = record.dump();
    if (stream.lines >= stream.max_lines || text.size() > kLineLimit ||
        stream.bytes + text.size() + 1 > kStreamByteLimit) {
      stream.truncated = true;
      return false;
    }
    if (sink_(context_, stream.number, reinterpret_cast<const std::uint8_t*>(text.data()), text.size()) != 1) {
      failed_ = true;
      return false;
    }
    stream.bytes += text.size() + 1;
    ++stream.lines;
    return true;
  }

  // A checked text, or nothing (one parse error) when it fails the check.
  std::optional<std::string> checked(Stream& stream, std::string_view text) {
    if (check_inventory_text(text)) return std::string(text);
    ++stream.parse_errors;
    return std::nullopt;
  }

  void put_text(Stream& stream, Json& record, const char* key, std::string_view text) {
    if (text.empty()) return;
    if (auto value = checked(stream, text)) record[key] = *value;
  }

  void collect_services() {
    if (!guard(services_)) {
      raise(service_status_, Status::timeout);
      services_.time_limit = true;
      return;
    }
    const platform::ServiceManager manager(sources_.service_state_dir.empty()
                                               ? platform::default_service_state_dir()
                                               : sources_.service_state_dir);
    auto names = manager.names();
    if (!names) {
      classify(services_, service_status_, platform::service_error_number(names.error()));
      return;
    }
    raise(service_status_, Status::ok);
    for (const std::string& name : *names) {
      if (!guard(services_)) return;
      auto status = manager.query(name);
      if (!status) {
        classify(services_, service_status_, platform::service_error_number(status.error()));
        continue;
      }
      const auto checked_name = checked(services_, name);
      if (!checked_name) continue;
      Json record{{"configReadStatus", "not_attempted"}, {"definitionPresent", true},
                  {"domain", "system"},                  {"enumerationMethod", "scm"},
                  {"exitCode", static_cast<std::uint32_t>(status->exit_code)},
                  {"identifier", *checked_name},         {"loadedStatus", "unknown"},
                  {"name", *checked_name},               {"observedAt", observed_at_},
                  {"recordType", "service"},             {"runningStatus", running_word(status->state)},
                  {"serviceType", "win32_own"},          {"startupType", "unknown"}};
      if (auto config = manager.config(name)) put_text(services_, record, "displayName", config->display_name);
      const bool live = status->state == platform::ServiceState::running ||
                        status->state == platform::ServiceState::paused;
      if (live && status->pid != 0) record["pid"] = static_cast<std::uint32_t>(status->pid);
      if (!write_inventory_line(services_, record)) continue;
      ++service_count_;
      if (config_names_.size() < kConfigNameLimit) {
        config_names_.push_back(name);
      } else {
        config_limit_ = true;
      }
    }
  }

  static std::string_view running_word(platform::ServiceState state) {
    switch (state) {
      case platform::ServiceState::running: return "running";
      case platform::ServiceState::stopped: return "stopped";
      case platform::ServiceState::paused: return "paused";
      case platform::ServiceState::start_pending:
      case platform::ServiceState::stop_pending:
      case platform::ServiceState::continue_pending:
      case platform::ServiceState::pause_pending: return "pending";
    }
    return "unknown";
  }

  // A failure of a step, as the system numbers it, raised into the step's
  // status and counted: access denied (5) is a permission denial, every
  // other error a read error.
  static void classify(Stream& stream, Status& status, int code) {
    const bool denied = code == 5;
    raise(status, denied ? Status::permission_denied : Status::error);
    ++(denied ? stream.permission_denied : stream.read_errors);
  }

  // A text value (REG_SZ or REG_EXPAND_SZ, unexpanded) of an uninstall key,
  // read into the 1026-byte buffer: empty when missing (nothing counted),
  // longer than the buffer or of another type (a parse error), refused (a
  // permission denial) or unreadable (a read error).
  std::string read_uninstall_value(const platform::RegistryKey& key, const char* name) {
    std::uint32_t type = 0, size = 0;
    std::string data;
    std::int32_t status = key.query_value(name, type, size);
    if (status == platform::kRegistrySuccess && type != platform::kRegSz && type != platform::kRegExpandSz) {
      status = platform::kRegistryUnsupportedType;
    }
    if (status == platform::kRegistrySuccess) status = key.read_value(name, kValueBufferBytes, type, data, size);
    switch (status) {
      case platform::kRegistrySuccess: break;
      case platform::kRegistryFileNotFound: return {};
      case platform::kRegistryMoreData:
      case platform::kRegistryUnsupportedType: ++apps_.parse_errors; return {};
      case platform::kRegistryAccessDenied: ++apps_.permission_denied; return {};
      default: ++apps_.read_errors; return {};
    }
    return utf16_to_utf8_lenient(utf16le_units_to_nul(data));
  }

  // The file-backed registry has one view; it is reported as the machine's only one.
  void collect_registry() {
    if (!guard(apps_)) {
      raise(registry_status_, Status::timeout);
      apps_.time_limit = true;
      return;
    }
    raise(registry_status_, Status::ok);
    auto store = platform::RegistryStore::open_default();
    if (!store) {
      raise(registry_status_, Status::error);
      ++apps_.read_errors;
      return;
    }
    const std::pair<platform::RegistryHive, const char*> roots[] = {
        {platform::RegistryHive::local_machine, "machine"}, {platform::RegistryHive::current_user, "current_user"}};
    for (const auto& [hive, scope] : roots) {
      if (!guard(apps_)) return;
      platform::RegistryKey uninstall;
      const std::int32_t opened =
          platform::RegistryKey::open(*store, hive, platform::RegistryView::kDefault, kUninstallKey, uninstall);
      if (opened == platform::kRegistryFileNotFound) continue;  // nothing installed there
      if (opened != platform::kRegistrySuccess) {
        classify(apps_, registry_status_, opened);
        continue;
      }
      for (std::uint32_t index = 0;; ++index) {
        if (!guard(apps_)) return;
        std::string key;
        const std::int32_t listed = uninstall.enum_key(index, kKeyNameBytes, key);
        if (listed == platform::kRegistryNoMoreItems) break;
        if (listed != platform::kRegistrySuccess) {
          classify(apps_, registry_status_, listed);
          break;
        }
        platform::RegistryKey entry;
        if (const std::int32_t sub = uninstall.open_subkey(key, entry); sub != platform::kRegistrySuccess) {
          ++(sub == platform::kRegistryAccessDenied ? apps_.permission_denied : apps_.read_errors);
          continue;
        }
        auto text = [&](const char* name) { return read_uninstall_value(entry, name); };
        const std::string display_name = text("DisplayName");
        if (display_name.empty()) continue;
        const auto name = checked(apps_, display_name);
        if (!name) continue;
        Json record{{"enumerationMethod", "registry_uninstall"}, {"installScope", scope},
                    {"name", *name},                           {"observedAt", observed_at_},
                    {"recordType", "application"},             {"registryView", "native"}};
        put_text(apps_, record, "identifier", key);
        put_text(apps_, record, "publisher", text("Publisher"));
        put_text(apps_, record, "version", text("DisplayVersion"));
        write_inventory_line(apps_, record);
      }
    }
  }

  // The package manager is dpkg: its status file's installed packages.
  void collect_packages() {
    if (!guard(apps_)) return;
    const std::filesystem::path path =
        sources_.dpkg_status.empty() ? std::filesystem::path("/var/lib/dpkg/status") : sources_.dpkg_status;
    // Read whole without waiting on a FIFO put in its place, and bounded:
    // the file is the package manager's, and a damaged or runaway one must
    // not take the inventory's memory (a real one is a few megabytes).
    std::string database;
    if (const int failed = read_file_bytes(path, kPackageStatusLimit, database); failed != 0) {
      classify(apps_, package_status_, failed == EACCES || failed == EPERM ? 5 : 0);
      return;
    }
    std::istringstream in(std::move(database));
    raise(package_status_, Status::ok);
    std::string line, package, architecture, version, maintainer, status;
    auto flush = [&] {
      if (!package.empty() && status.ends_with(" installed")) {
        if (const auto name = checked(apps_, package)) {
          Json record{{"enumerationMethod", "package_manager"}, {"installScope", "current_user"},
                      {"name", *name}, {"observedAt", observed_at_}, {"recordType", "application"}};
          put_text(apps_, record, "identifier", architecture.empty() ? package : package + ":" + architecture);
          put_text(apps_, record, "publisher", maintainer);
          put_text(apps_, record, "version", version);
          write_inventory_line(apps_, record);
        }
      }
      package.clear();
      architecture.clear();
      version.clear();
      maintainer.clear();
      status.clear();
    };
    while (std::getline(in, line)) {
      if (line.empty()) {
        flush();
        if (!guard(apps_)) return;
        continue;
      }
      auto field = [&](std::string_view key, std::string& out) {
        if (line.starts_with(key)) out = line.substr(key.size());
      };
      field("Package: ", package);
      field("Architecture: ", architecture);
      field("Version: ", version);
      field("Maintainer: ", maintainer);
      field("Status: ", status);
    }
    flush();
  }

  // The status and its count follow the records written: a configuration
  // that never reached the stream says nothing about the step.
  void collect_configurations() {
    if (config_names_.empty() || !guard(services_)) return;
    const auto step_deadline = Clock::now() + sources_.config_budget;
    const auto time_is_up = [&] {
      if (Clock::now() < step_deadline) return false;
      raise(config_status_, Status::timeout);
      services_.time_limit = true;
      return true;
    };
    const platform::ServiceManager manager(sources_.service_state_dir.empty()
                                               ? platform::default_service_state_dir()
                                               : sources_.service_state_dir);
    for (const std::string& name : config_names_) {
      if (!guard(services_) || time_is_up()) return;
      Json record{{"domain", "system"}, {"enumerationMethod", "scm_config"}, {"name", name},
                  {"observedAt", observed_at_}, {"recordType", "service_config"}};
      Status read = Status::ok;
      if (auto config = manager.config(name)) {
        record["configReadStatus"] = "ok";
        record["startupType"] = config->auto_start ? "automatic" : "manual";
      } else {
        const int code = platform::service_error_number(config.error());
        read = code == 5 ? Status::permission_denied : Status::error;
        record["configReadStatus"] = word(read);
        record["errorCode"] = static_cast<std::uint32_t>(code);
        record["errorDomain"] = "win32";
        record["startupType"] = "unknown";
      }
      if (!write_inventory_line(services_, record)) return;
      ++config_count_;
      raise(config_status_, read);
      if (read == Status::permission_denied) ++services_.permission_denied;
      if (read == Status::error) ++services_.read_errors;
      if (time_is_up()) return;
    }
  }

  // Whatever was left out makes a stream partial: a limit, a read error, a
  // denial, a text that failed its check, or services past the 128 whose
  // configuration was read.
  static std::string_view overall(const Stream& stream, std::initializer_list<Status> statuses, bool limited) {
    if (stream.time_limit) return "timeout";
    bool partial = stream.truncated || limited || stream.read_errors > 0 || stream.permission_denied > 0 ||
                   stream.parse_errors > 0;
    for (Status status : statuses) partial = partial || status > Status::ok;
    return partial ? "partial" : "ok";
  }

  std::int32_t write_inventory_summaries() {
    const std::string_view apps_word = overall(apps_, {registry_status_, package_status_}, false);
    const std::string_view services_word = overall(services_, {service_status_, config_status_}, config_limit_);
    Json apps{{"observedAt", observed_at_},        {"packageManagerStatus", word(package_status_)},
              {"parseErrors", apps_.parse_errors}, {"permissionDenied", apps_.permission_denied},
              {"readErrors", apps_.read_errors},   {"recordType", "summary"},
              {"registryStatus", word(registry_status_)}, {"returnedCount", apps_.lines},
              {"scope", "visible_current_user_and_system"}, {"status", apps_word},
              {"timeLimitReached", apps_.time_limit}, {"truncated", apps_.truncated}};
    Json services{{"configQueryLimitReached", config_limit_}, {"configQueryStatus", word(config_status_)},
                  {"configurationCount", config_count_},      {"observedAt", observed_at_},
                  {"parseErrors", services_.parse_errors},    {"permissionDenied", services_.permission_denied},
                  {"readErrors", services_.read_errors},      {"recordType", "summary"},
                  {"returnedCount", services_.lines},         {"scope", "visible_current_user_and_system"},
                  {"serviceCount", service_count_},           {"serviceEnumerationStatus", word(service_status_)},
                  {"status", services_word},                  {"timeLimitReached", services_.time_limit},
                  {"truncated", services_.truncated}};
    // Summaries are not counted or limited; only a refusing sink stops them.
    finished_ = true;
    for (const auto& [number, summary] : {std::pair<int, const Json*>{1, &apps}, {2, &services}}) {
      const std::string text = summary->dump();
      if (!failed_ &&
          sink_(context_, number, reinterpret_cast<const std::uint8_t*>(text.data()), text.size()) != 1) {
        failed_ = true;
      }
    }
    return failed_ || apps_word != "ok" || services_word != "ok" ? 1 : 0;
  }

  InventoryRecordSink sink_;
  void* context_;
  Clock::time_point deadline_;
  std::string observed_at_;
  InventorySources sources_;
  Stream apps_, services_;
  Status registry_status_ = Status::not_attempted, package_status_ = Status::not_attempted,
         service_status_ = Status::not_attempted, config_status_ = Status::not_attempted;
  std::uint64_t service_count_ = 0, config_count_ = 0;
  bool config_limit_ = false, failed_ = false, finished_ = false;
  std::vector<std::string> config_names_;
};

}  // namespace

void set_inventory_sources(InventorySources sources) {
  Sources::instance().with([&](InventorySources& cell) { cell = std::move(sources); });
}

bool check_inventory_text(std::string_view text) {
  if (text.size() > 512) return false;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::uint32_t point = 0;
    std::size_t length = 0;
    if (c < 0x80) {
      point = c;
      length = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      point = c & 0x1F;
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      point = c & 0x0F;
      length = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      point = c & 0x07;
      length = 4;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < least[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    const bool allowed = (point >= 0x20 && point <= 0x7E) || (point >= 0xA0 && point <= 0xD7FF) || point >= 0xE000;
    if (!allowed) return false;
    i += length;
  }
  return true;
}

}  // namespace vx::diagnostics::kit

extern "C" std::int32_t system_inventory_provider(InventoryRecordSink sink, void* context, std::uint32_t budget_ms) {
  if (sink == nullptr) return -1;
  try {
    return vx::diagnostics::kit::Collector(sink, context, budget_ms).run();
  } catch (...) {
    return 1;
  }
}
