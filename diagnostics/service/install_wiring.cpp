#include "diagnostics/service/install_wiring.h"

#include <mutex>

#include "diagnostics/file_log/session_log.h"
#include "diagnostics/local_diagnostics/local_diagnostics.h"
#include "diagnostics/service/upload_transport.h"
#include "diagnostics/sources/plan/collector_runner.h"
#include "diagnostics/sources/readback.h"

namespace vx::diagnostics {
namespace {

std::shared_ptr<const sources::CollectorContext> collector_context(const InstallContext& install) {
  auto context = std::make_shared<sources::CollectorContext>();
  context->app_data_root = install.diagnostics_root.parent_path();
  context->logs_root = install.plan.logs_root;
  context->app_session_id = install.plan.app_session_id;
  context->document_session_id = install.plan.app_session_id;
  context->legacy_log_root = install.plan.legacy_root;
  context->file_source_root = install.plan.scan_root;
  const auto& id = install.identity;
  context->bundle_identity =
      bundle::BundleIdentity{id.app_id, id.brand_id, id.version, id.build, id.channel, id.platform, id.architecture};
  context->metadata_complete = install.trusted;
  sources::Json session = sources::Json::object();
  auto copy = [&](const char* name) {
    auto found = install.metadata.find(name);
    if (found != install.metadata.end()) session[name] = *found;
  };
  copy("buildId");
  copy("appVersion");
  session["sourceState"] = "unknown";
  copy("clockAnchorStatus");
  session["appSessionId"] = install.plan.app_session_id;
  session["processSessionId"] = install.plan.app_session_id;
  context->session_document = std::move(session);
  return context;
}

}  // namespace

bundle::BundleResult<std::shared_ptr<bundle::BundleCollectorService>> bundle_context_factory(
    const InstallContext& install, sources::CollectionSteps steps) {
  auto password = bundle::ArchivePassword::built_in();
  auto clock = bundle::JobClock::make(bundle::system_monotonic_clock(), bundle::make_cancel_flag());
  if (!clock.ok()) return std::move(clock).error();
  std::optional<bundle::PublishedArchive> published;
  auto read_back = sources::validate_bundle_manifest(install.diagnostics_root, password, bundle::kBundleArchiveLimits,
                                                     **clock);
  // An archive that fails the check is not offered; the job state says so.
  if (read_back.ok() && read_back->has_value()) {
    published = bundle::PublishedArchive{std::move((*read_back)->result), std::move((*read_back)->sources)};
  }
  auto [sender, receiver] = bundle::make_collector_queue();
  auto busy = std::make_shared<std::atomic<bool>>(false);
  bundle::BundleCollectorOptions options;
  options.root = install.diagnostics_root;
  options.limits = bundle::kBundleArchiveLimits;
  options.source_ids = install.source_ids;
  options.password = password;
  options.collector_queue = std::move(sender);
  options.collector_busy = busy;
  options.published = std::move(published);
  auto service = bundle::create_bundle_collector(std::move(options));
  if (!service.ok()) return std::move(service).error();
  auto thread = sources::start_collector_thread(std::move(receiver), collector_context(install), busy, std::move(steps));
  if (!thread.ok()) return std::move(thread).error();
  // It ends by itself once the service, the queue's last sender, is gone.
  thread->detach();
  return std::move(service).value();
}

bool register_client_log_upload_transport() {
  static std::mutex mutex;
  static bool installed = false;
  std::lock_guard lock(mutex);
  if (installed) return true;
  auto context = std::make_shared<local_diagnostics::ClientLogUploadContext>(make_client_log_upload_transport());
  installed = local_diagnostics::install_client_log_upload_context(std::move(context));
  return installed;
}

void install_diagnostics_registrar() {
  InstallRegistrar registrar;
  registrar.register_local_diagnostics = [](const NativeConfig& config, InstallContextFactory factory) -> int {
    local_diagnostics::NativeConfig native{config.app_id, config.brand_id, config.source_ids};
    auto make = std::make_shared<const local_diagnostics::ContextFactory>(
        [context = std::move(factory.context)] { return bundle_context_factory(*context, diagnostics_collection_steps()); });
    return local_diagnostics::register_local_diagnostics(std::move(native), std::move(make));
  };
  registrar.register_upload_transport = &register_client_log_upload_transport;
  registrar.check_log_session_writer = [](const std::filesystem::path& legacy_root) {
    (void)file_log::check_log_session_writer(legacy_root);
  };
  set_install_registrar(std::move(registrar));
}

}  // namespace vx::diagnostics
