#pragma once
// The field policies of the collection's own record types, built once and
// kept for the life of the process: log records and their "ctx", the flow
// coverage record, the app session and app-log-state documents, the system
// snapshot's documents and section items, and the inventory record types.

#include <memory>
#include <string_view>

#include "diagnostics/sources/privacy_filter.h"

namespace vx::diagnostics::sources {

// The fourth member of the app session document (a Count): the session's
// start on the boot clock, in milliseconds. The writer of the document uses
// the same name.
inline constexpr std::string_view kSessionBootTimeField = "startedAtBootMs";

const std::shared_ptr<const FieldPolicy>& log_record_policy();
// Its names are also the keys a legacy text line may carry into "ctx".
const std::shared_ptr<const FieldPolicy>& log_context_policy();
const std::shared_ptr<const FieldPolicy>& flow_coverage_policy();
const std::shared_ptr<const FieldPolicy>& app_session_field_schema();
const std::shared_ptr<const FieldPolicy>& app_log_state_policy();

// "service", "environment", "resources", "network", "exits"; null otherwise.
std::shared_ptr<const FieldPolicy> system_snapshot_document_policy(std::string_view key);
// The items of a snapshot section ("driverDevices", "events", "samples",
// "adapters", "routes", "dnsServers", "interfaceSamples", "dnsResolvers",
// "routeSamples", "records"); null otherwise.
std::shared_ptr<const FieldPolicy> snapshot_item_policy(std::string_view key);

// The service installer's records ("installer.log", a process failure) and
// its installation timeline. The timeline has one set of rules for both
// collections that read it (the application's and the installer's own
// export); a record's stage may also be "directory_prepare" in the
// application's collection only.
const std::shared_ptr<const FieldPolicy>& installer_record_policy();
const std::shared_ptr<const FieldPolicy>& installer_export_record_policy();
const std::shared_ptr<const FieldPolicy>& install_timeline_policy();

// "application", "service", "service_config", "process",
// "security_detection", "summary"; null otherwise.
std::shared_ptr<const FieldPolicy> inventory_policy(std::string_view record_type);

}  // namespace vx::diagnostics::sources
