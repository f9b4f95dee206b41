#pragma once
// What the install registration hands its results to in this program: the
// local diagnostics (with the bundle context factory that makes the archive
// collector on the diagnostics root) and the client log upload context with
// the HTTP upload transport.
//
// Threads: installed once by the host's main thread before start-up step 6;
// the factory runs on the thread of the first "initialize" request.

#include <memory>

#include "diagnostics/bundle/collector.h"
#include "diagnostics/install_registration.h"
#include "diagnostics/service/source_steps.h"

namespace vx::diagnostics {

// The collector of an install registration: on the diagnostics root, with
// the archive limits, the registration's source ids, the build's archive
// password, a "diag-collector" thread running the given steps, and the task
// state settled against the archive found published there.
bundle::BundleResult<std::shared_ptr<bundle::BundleCollectorService>> bundle_context_factory(
    const InstallContext& context, sources::CollectionSteps steps);

// The registrar of this program (idempotent).
void install_diagnostics_registrar();

// Installs the process's upload context with the HTTP transport; true when
// it is (or already was) this process's own.
bool register_client_log_upload_transport();

}  // namespace vx::diagnostics
