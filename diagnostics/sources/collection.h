#pragma once
// The source collection of one archive job: every planned file and every
// registered snapshot becomes archive entries in spool files, within the
// job's byte, file-count and time budgets, and every source ends with one
// status. Only a broken request, the job's time and unexpected I/O errors
// fail the run; every shortfall becomes a status.
//
// Runs on the collector thread, after the system inventory of the same job.

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "diagnostics/bundle/clock.h"
#include "diagnostics/sources/collection_model.h"
#include "diagnostics/sources/source_files.h"

namespace vx::diagnostics::sources {

// The filter of whole configuration documents (kind 3): the value to export,
// or the reason word it was refused with.
using DocumentFilterResult = std::variant<Json, std::string>;
DocumentFilterResult filter_configuration_document(std::string_view bytes);

// Consumes the plan (its handles are closed when the run ends) and the
// request; the entries' spool files travel with the result.
BundleResult<CollectionResult> collect_source_records(const bundle::JobClock& job,
                                                      const std::shared_ptr<SpoolArea>& area, SourcePlan plan,
                                                      CollectionRequest request);

}  // namespace vx::diagnostics::sources
