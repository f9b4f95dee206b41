/*
 * Turns opened source files and in-memory snapshots into filtered archive entries plus a status
 * for each source. Checking the request also fills the status table, draws the filter salt and
 * sets the budgets; failed files, opened files, flow coverage and snapshots then follow in that
 * order. Content is filtered before it goes to a spool file, and the finished spool becomes an
 * entry. Trouble with one source, such as a size limit or a malformed record, is noted in the
 * table and the run goes on. An invalid request, a missed deadline or another error ends the run
 * without a result.
 */
#include "diagnostics/sources/collection.h"

#include <algorithm>
#include <array>
#include <limits>
#include <set>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/utf8.h"
#include "diagnostics/bundle/rules.h"
#include "diagnostics/bundle/stable_read.h"
#include "diagnostics/sources/flow_coverage.h"
#include "diagnostics/sources/policies.h"
#include "diagnostics/sources/record_pipeline.h"

namespace vx::diagnostics::sources {
namespace {

// Smallest total budget a request may have. kBudgetReserve must not exceed it, since check_request
// subtracts the reserve from the budget without saturation.
constexpr std::uint64_t kMinBudget = 524289;
constexpr std::string_view kFlowCoveragePath = "collection/flow-coverage.json";
// Members of a proxy configuration that carry credentials without a
// sensitive word in their name.
constexpr std::array<std::string_view, 4> kCredentialKeys = {"uuid", "psk", "auth", "auth-str"};

BundleError invalid_input(std::string code) { return source_error(ErrorCategory::kInvalidInput, std::move(code)); }

// Stops at 0 instead of wrapping, so 3 minus 5 gives 0 and an overdrawn budget reads as empty.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Separates the errors that merely truncate one source from those that end the run. Callers test
// it after reserving or writing a spool file.
bool lacks_room(const BundleError& error) { return error.category == ErrorCategory::kFileTooLarge; }

// Gives nothing when reading the value fails or when the reader's finish() check fails after it.
std::optional<Json> parse_json(std::string_view text) {
  json::JsonReader reader(text);
  Json value;
  if (!reader.read_value(value) || !reader.finish()) return std::nullopt;
  return value;
}

bool is_credential_key(std::string_view key) {
  const std::string folded = ascii_lower(key);
  return std::find(kCredentialKeys.begin(), kCredentialKeys.end(), folded) != kCredentialKeys.end();
}

// Removes a sensitive member together with everything below it and descends into the members that
// stay, through objects and arrays alike. For example [{"PSK": "a"}] becomes [{}]: the object
// remains, without the member. Scalars are left as they are.
void drop_secret_members(Json& value) {
  if (value.is_object()) {
    // The members are distinct already: append them without a lookup each.
    Json kept = Json::object();
    // Relies on Json keeping its object members in a vector, which also preserves their order. The
    // cast reaches the vector's own emplace_back, which does no duplicate check.
    auto& members = static_cast<std::vector<std::pair<const std::string, Json>>&>(kept.get_ref<Json::object_t&>());
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (is_sensitive_key(it.key()) || is_credential_key(it.key())) continue;
      drop_secret_members(it.value());
      members.emplace_back(it.key(), std::move(it.value()));
    }
    value = std::move(kept);
  } else if (value.is_array()) {
    for (auto& item : value) drop_secret_members(item);
  }
}

// Carries one collection from check to result. It is good for a single run(), which moves the
// request's contents and the collected entries into the result.
class Run {
 public:
  Run(const bundle::JobClock& job, std::shared_ptr<SpoolArea> area, SourcePlan plan, CollectionRequest request)
      : job_(job), area_(std::move(area)), plan_(std::move(plan)), request_(std::move(request)) {}

  BundleResult<CollectionResult> run() {
    // Has to come first: the later steps need the table rows, the salt and the budgets that it
    // sets.
    if (auto status = check_request(); !status.ok()) return std::move(status).error();
    if (auto status = apply_failed_files(); !status.ok()) return std::move(status).error();
    for (auto& file : plan_.opened) {
      if (auto status = collect_file(file); !status.ok()) return std::move(status).error();
    }
    // The files are done with, so they are released before the coverage and snapshot steps.
    plan_.opened.clear();
    // Comes after the file loop because the coverage record sums up what the flow files added to
    // flow_.
    if (flow_source_) {
      if (auto status = collect_flow_coverage(); !status.ok()) return std::move(status).error();
    }
    for (auto& snapshot : request_.snapshots) {
      if (auto status = collect_snapshot(snapshot); !status.ok()) return std::move(status).error();
    }
    if (auto status = check_collection_deadline(job_); !status.ok()) return std::move(status).error();
    CollectionResult result;
    result.identity = std::move(request_.identity);
    result.entries = std::move(entries_);
    result.relations = std::move(request_.relations);
    // Includes the runtime sessions that collect_records found in the files, besides those of the
    // request.
    result.sessions = std::move(request_.sessions);
    result.coverage = table_.list();
    return result;
  }

 private:
  // Rejects a malformed request before any source is read, and sets up the state that the
  // collecting steps share.
  BundleStatus check_request() {
    if (auto status = check_collection_deadline(job_); !status.ok()) return status;
    if (request_.policies.size() > kMaxPolicies || request_.snapshots.size() > kMaxSnapshots ||
        request_.preset_statuses.size() > kMaxPresetStatuses || request_.sessions.size() > kMaxSessions ||
        request_.relations.size() > kMaxRelations) {
      return invalid_input("source_limit");
    }
    std::set<std::pair<std::string, std::string>> pairs;
    for (const auto& policy : request_.policies) {
      // A source may own several files, but the same source and path may not appear twice.
      // create() therefore runs once per policy, repeatedly for a source with more than one file.
      if (!pairs.emplace(policy.source_id, policy.relative_path).second) return invalid_input("source_policy_conflict");
      table_.create(policy.source_id);
    }
    for (const auto& snapshot : request_.snapshots) {
      // A snapshot needs a source id of its own, used neither by a file policy nor by an earlier
      // snapshot.
      if (table_.contains(snapshot.source_id)) return invalid_input("snapshot_limit");
      table_.create(snapshot.source_id);
      std::vector<std::string_view> keys;
      for (const auto& section : snapshot.sections) {
        if (section.item_limit < 1 || section.item_limit > kMaxSectionItems) return invalid_input("snapshot_limit");
        keys.push_back(section.key);
      }
      // Sorting brings equal keys side by side, which lets adjacent_find detect a duplicate
      // section.
      std::sort(keys.begin(), keys.end());
      if (snapshot.data.size() > kMaxSnapshotData || snapshot.sections.size() > kMaxSnapshotSections ||
          std::adjacent_find(keys.begin(), keys.end()) != keys.end()) {
        return invalid_input("snapshot_limit");
      }
    }
    for (const auto& preset : request_.preset_statuses) {
      // A preset has to state a final outcome, so a pending one is refused, as is one the table
      // does not accept.
      if (preset.status == SourceState::kPending || !table_.insert(preset)) {
        return invalid_input("source_policy_conflict");
      }
    }
    if (table_.size() > kMaxStatuses) return invalid_input("source_limit");
    // One salt serves all filtered records of the run.
    auto salt = new_filter_salt();
    if (!salt.ok()) return std::move(salt).error();
    salt_ = salt.value();
    const std::uint64_t budget = request_.limits.max_total_bytes;
    if (budget < kMinBudget) return invalid_input("source_limit");

    std::uint64_t data = 0;
    std::uint64_t sections = 0;
    for (const auto& snapshot : request_.snapshots) {
      data = saturating_add(data, snapshot.data.size());
      // A snapshot needs one spool file for its document and one per section, so three sections
      // count as four.
      sections += snapshot.sections.size() + 1;
    }
    // Files get what the snapshots leave. With a budget of 1,000,000 and 200,000 bytes of snapshot
    // data, 800,000 remain. Snapshots larger than the budget leave 0, and then any file that is
    // not empty is marked truncated.
    byte_budget_ = saturating_sub(budget, data);
    spool_budget_ = budget - kBudgetReserve;
    // Slots held back for the snapshots and files already in the area are taken off, so source
    // files cannot use them up.
    spool_slots_ = saturating_sub(saturating_sub(kMaxSpoolFiles, area_->files()), sections);

    // Flow records may come from several files but from one source only, as they are merged into a
    // single coverage record. Setting flow_ here means that record is built even if none of the
    // flow files could be opened.
    for (const auto& policy : request_.policies) {
      if (policy.kind != SourcePolicyKind::kFlowRecords) continue;
      if (!flow_source_) {
        flow_source_ = policy.source_id;
        flow_ = FlowCoverage{};
      } else if (*flow_source_ != policy.source_id) {
        return invalid_input("source_policy_conflict");
      }
    }
    return {};
  }

  BundleStatus apply_failed_files() {
    for (const auto& failed : plan_.failed) {
      if (auto status = table_.update_source_status(failed.ref.source_id, failed.state, 0, std::nullopt); !status.ok()) return status;
    }
    return {};
  }

  // Gives all sources that share a file the same outcome and the same byte count; the bytes are
  // not divided among them.
  BundleStatus mark_all(const std::vector<std::string>& ids, SourceState state, std::uint64_t bytes,
                        const std::optional<std::string>& reason) {
    for (const auto& id : ids) {
      if (auto status = table_.update_source_status(id, state, bytes, reason); !status.ok()) return status;
    }
    return {};
  }

  // Finds the policy for a file that several sources may refer to. All of its references must have
  // a policy and must agree on how the content is handled, because the file is read and written
  // once. The first reference's policy is returned and so decides the archive path and the entry's
  // owner. The pointer leads into request_.policies, which must not change while it is in use.
  BundleResult<const SourcePolicy*> policy_of(const OpenedSourceFile& file) {
    const SourcePolicy* first = nullptr;
    for (const auto& ref : file.references) {
      auto found = std::find_if(request_.policies.begin(), request_.policies.end(), [&](const SourcePolicy& p) {
        return p.source_id == ref.source_id && p.relative_path == ref.relative_path;
      });
      if (found == request_.policies.end()) return invalid_input("source_policy_missing");
      if (first == nullptr) {
        first = &*found;
        continue;
      }
      // Documents and legacy text are not compared by record policy; for the other kinds a
      // difference is a conflict.
      const bool records = first->kind != SourcePolicyKind::kDocument && first->kind != SourcePolicyKind::kLegacyText;
      if (found->kind != first->kind || found->session_id != first->session_id ||
          (records && found->record_policy != first->record_policy)) {
        return invalid_input("source_policy_conflict");
      }
    }
    if (first == nullptr) return invalid_input("source_policy_missing");
    return first;
  }

  // Charges a file against the slots and the byte budget, then hands it to the document or the
  // record path. A file that does not fit is marked truncated and the next one still gets its
  // chance, as a smaller file may fit.
  BundleStatus collect_file(OpenedSourceFile& file) {
    if (auto status = check_collection_deadline(job_); !status.ok()) return status;
    auto found = policy_of(file);
    if (!found.ok()) return std::move(found).error();
    const SourcePolicy& policy = *found.value();
    const auto ids = distinct_source_ids(file.references);

    // Counts the bytes up to the limit, plus one if the file is longer. With a limit of 1000, a
    // file of 500 bytes costs 500 and one of 1500 costs 1001.
    const std::uint64_t cost =
        std::min(file.size_at_open, file.byte_limit) + (file.byte_limit < file.size_at_open ? 1 : 0);
    const bool no_slot = files_considered_ >= spool_slots_;
    // Counted before the budget check, so a file refused for its size still uses a slot. With two
    // slots, the third file is refused whatever became of the first two.
    ++files_considered_;
    if (no_slot || cost > byte_budget_) return mark_all(ids, SourceState::kTruncated, 0, "source_limit");
    // Not given back if the file later fails or is filtered down.
    byte_budget_ -= cost;

    if (policy.kind == SourcePolicyKind::kDocument) return collect_document(file, policy, ids);
    return collect_records(file, policy, ids);
  }

  // Takes a configuration document whole or not at all, since part of a JSON text cannot be
  // parsed. A failed read, an exceeded limit or invalid JSON leaves a status and no entry.
  BundleStatus collect_document(const OpenedSourceFile& file, const SourcePolicy& policy,
                                const std::vector<std::string>& ids) {
    auto read = bundle::check_unsafe_source_file(stable_read_input(file), job_);
    if (!read.ok()) return std::move(read).error();
    if (auto* failure = std::get_if<bundle::SourceOutcome>(&read.value())) {
      // Tested before the state, so that an oversized file is reported as truncated for its length
      // and not as a read error.
      if (failure->over_limit) return mark_all(ids, SourceState::kTruncated, 0, "byte_limit");
      if (failure->state == SourceState::kInconsistentSnapshot) return mark_all(ids, failure->state, 0, "file_changed");
      return mark_all(ids, failure->state, 0, "read_error");
    }
    const std::string& bytes = std::get<std::string>(read.value());
    // Filtering comes before the reservation, so an invalid document takes no spool file.
    auto filtered = filter_configuration_document(bytes);
    if (auto* reason = std::get_if<std::string>(&filtered)) return mark_all(ids, SourceState::kTruncated, 0, *reason);

    auto spool = reserve_spool_file(area_, kFileSpoolLimit, spool_budget_);
    if (!spool.ok()) {
      // No room to reserve a spool is reported as "source_limit", whereas running out of room
      // while writing is "output_limit". The other collecting steps make the same distinction.
      if (lacks_room(spool.error())) return mark_all(ids, SourceState::kTruncated, 0, "source_limit");
      return std::move(spool).error();
    }
    std::string text = json::compact_json(std::get<Json>(filtered));
    text.push_back('\n');
    if (auto written = spool->write(text); !written.ok()) {
      if (lacks_room(written.error())) return mark_all(ids, SourceState::kTruncated, 0, "output_limit");
      return std::move(written).error();
    }
    // Taken before the spool is moved into the entry. This is the size after filtering, while
    // raw_bytes_read below is the size of the source.
    const std::uint64_t written = spool->written();
    if (auto status = mark_all(ids, SourceState::kOk, written, std::nullopt); !status.ok()) return status;

    DataEntryMetadata metadata;
    metadata.path = policy.archive_path;
    metadata.source_ids = ids;
    metadata.original_format = OriginalFormat::kJson;
    metadata.session_id = policy.session_id;
    metadata.raw_bytes_read = bytes.size();
    metadata.records = 1;
    metadata.export_policy = ExportPolicy::kVpnConfigurationVerbatimV1;
    return add_entry(std::move(spool).value(), std::move(metadata), policy.source_id);
  }

  // Streams a file line by line through the record pipeline, so that a bad or excess record costs
  // that record and not the whole file. What the pipeline and the reader counted is then condensed
  // into one state, one reason and the entry's metadata.
  BundleStatus collect_records(const OpenedSourceFile& file, const SourcePolicy& policy,
                               const std::vector<std::string>& ids) {
    auto spool = reserve_spool_file(area_, kFileSpoolLimit, spool_budget_);
    if (!spool.ok()) {
      if (lacks_room(spool.error())) return mark_all(ids, SourceState::kTruncated, 0, "source_limit");
      return std::move(spool).error();
    }
    RecordContext context = make_context(policy.kind, policy.record_policy, std::move(spool).value());
    // Each file collects its own coverage, which is merged into the run's total once the read has
    // succeeded.
    if (policy.kind == SourcePolicyKind::kFlowRecords) context.flow = FlowCoverage{};
    auto read = read_source_file(
        file, [&context](std::string_view line) { return record_pipeline_write(context, line); }, job_);
    if (!read.ok()) return std::move(read).error();
    const SourceOutcome& outcome = read->outcome;
    const ReadCounters& counters = read->counters;

    if (policy.kind == SourcePolicyKind::kFlowRecords && flow_source_ && policy.source_id == *flow_source_ &&
        context.flow) {
      merge_flow_coverage(*flow_, *context.flow);
    }

    const bool flagged =
        context.invalid_records > 0 || context.output_limit || context.privacy_altered || context.session_limit;
    SourceState state = outcome.state;
    // Lost or altered records turn a good state into truncated. A more serious state, such as an
    // inconsistent snapshot, is kept.
    if (flagged && (state == SourceState::kOk || state == SourceState::kTruncated)) state = SourceState::kTruncated;
    // One reason is reported, and the first match wins. A file with two invalid records that also
    // reached its byte limit gets "invalid_record". Skipped lines supply a reason but do not
    // change the state by themselves.
    std::optional<std::string> reason;
    if (context.session_limit) {
      reason = "source_limit";
    } else if (context.invalid_records > 0) {
      reason = "invalid_record";
    } else if (context.output_limit) {
      reason = "output_limit";
    } else if (outcome.state == SourceState::kInconsistentSnapshot) {
      reason = "file_changed";
    } else if (counters.skipped_lines > 0) {
      reason = "partial_record";
    } else if (context.privacy_altered) {
      reason = "privacy_filtered";
    } else if (outcome.state == SourceState::kTruncated) {
      reason = "byte_limit";
    }
    const std::uint64_t written = context.spool.written();
    if (auto status = mark_all(ids, state, written, reason); !status.ok()) return status;

    // Later contexts are built from this list, so the next file knows these ids and has fewer free
    // session slots. This happens even when nothing was written.
    for (const auto& id : context.new_runtime_ids) request_.sessions.push_back(SessionRef{"runtime", id});
    // An empty output gets no archive entry; its status is already recorded.
    if (written == 0) return {};

    DataEntryMetadata metadata;
    metadata.path = policy.archive_path;
    metadata.source_ids = ids;
    metadata.original_format = original_format_of(policy.kind);
    metadata.session_id = policy.session_id;
    metadata.raw_bytes_read = counters.raw_bytes_read;
    metadata.records = context.records_written;
    // Adds up the three ways to lose a record: 2 skipped lines, 3 invalid records and 4 after the
    // output limit give 9.
    metadata.dropped_records = saturating_add(saturating_add(counters.skipped_lines, context.invalid_records),
                                              context.dropped_after_limit);
    metadata.filter_stats = context.stats;
    return add_entry(std::move(context.spool), std::move(metadata), policy.source_id);
  }

  // Writes the merged coverage of all flow files as one record, through the same privacy filter as
  // other records. It needs flow_source_ and flow_, which run() ensures by testing the source
  // first.
  BundleStatus collect_flow_coverage() {
    if (auto status = check_collection_deadline(job_); !status.ok()) return status;
    FilteredRecord filtered = privacy_filter_record(salt_, build_flow_coverage_record(*flow_), *flow_coverage_policy());
    std::string text = json::compact_json(filtered.value);
    text.push_back('\n');
    // Lack of room downgrades the flow source only if it was fine or truncated so far, so that an
    // earlier, more serious state is not hidden.
    auto output_limit = [this]() -> BundleStatus {
      const SourceStatus* status = table_.find(*flow_source_);
      if (status != nullptr && (status->status == SourceState::kOk || status->status == SourceState::kTruncated)) {
        return table_.update_source_status(*flow_source_, SourceState::kTruncated, 0, "output_limit");
      }
      return {};
    };
    auto spool = reserve_spool_file(area_, kSectionSpoolLimit, spool_budget_);
    if (!spool.ok()) return lacks_room(spool.error()) ? output_limit() : BundleStatus(std::move(spool).error());
    if (auto written = spool->write(text); !written.ok()) {
      return lacks_room(written.error()) ? output_limit() : BundleStatus(std::move(written).error());
    }
    DataEntryMetadata metadata;
    metadata.path = std::string(kFlowCoveragePath);
    metadata.source_ids = {*flow_source_};
    metadata.original_format = OriginalFormat::kJson;
    metadata.records = 1;
    metadata.filter_stats = filtered.stats;
    return add_entry(std::move(spool).value(), std::move(metadata), *flow_source_);
  }

  // Parses a snapshot, writes its listed arrays as separate record files and then writes the
  // filtered document itself.
  BundleStatus collect_snapshot(const SnapshotSource& snapshot) {
    if (auto status = check_collection_deadline(job_); !status.ok()) return status;
    const std::string& id = snapshot.source_id;
    // The plan must hold a registration that matches both the id and the data. A mismatch is an
    // error of the request and ends the run, unlike malformed JSON, which is charged to the
    // source.
    if (!std::holds_alternative<bundle::RegisteredSnapshot>(
            bundle::lookup_registered_snapshot(plan_.snapshots, id, snapshot.data))) {
      return invalid_input("snapshot_registration");
    }
    auto document = parse_json(snapshot.data);
    if (!document || !document->is_object()) return table_.update_source_status(id, SourceState::kReadError, 0, "invalid_record");
    // Reserved before the sections so that they cannot take the room the document needs.
    auto document_spool = reserve_spool_file(area_, kFileSpoolLimit, spool_budget_);
    if (!document_spool.ok()) {
      if (lacks_room(document_spool.error())) return table_.update_source_status(id, SourceState::kTruncated, 0, "source_limit");
      return std::move(document_spool).error();
    }

    // Must precede the filter call below, which moves the document away.
    for (const auto& section : snapshot.sections) {
      if (auto status = collect_section(snapshot, section, *document); !status.ok()) return status;
    }

    FilteredRecord filtered = privacy_filter_record(
        salt_, std::move(*document), snapshot.document_policy ? *snapshot.document_policy : FieldPolicy{});
    if (auto written = document_spool->write(json::compact_json(filtered.value)); !written.ok()) {
      if (lacks_room(written.error())) return table_.update_source_status(id, SourceState::kTruncated, 0, "output_limit");
      return std::move(written).error();
    }
    const std::uint64_t written = document_spool->written();
    // Values cut short by the filter make the source truncated even though the document was
    // written in full.
    BundleStatus status = filtered.stats.truncated_values > 0
                              ? table_.update_source_status(id, SourceState::kTruncated, written, "source_limit")
                              : table_.update_source_status(id, SourceState::kOk, written, std::nullopt);
    if (!status.ok()) return status;
    DataEntryMetadata metadata;
    metadata.path = snapshot.archive_path;
    metadata.source_ids = {id};
    metadata.original_format = OriginalFormat::kJson;
    metadata.raw_bytes_read = snapshot.data.size();
    metadata.records = 1;
    metadata.filter_stats = filtered.stats;
    return add_entry(std::move(document_spool).value(), std::move(metadata), id);
  }

  // Writes one array of the snapshot as JSON lines. A missing member is skipped without a status,
  // and one that is not an array marks the source as a read error; in both cases the remaining
  // sections and the document still follow.
  BundleStatus collect_section(const SnapshotSource& snapshot, const SnapshotSection& section, const Json& document) {
    if (auto status = check_collection_deadline(job_); !status.ok()) return status;
    const std::string& id = snapshot.source_id;
    auto member = document.find(section.key);
    if (member == document.end()) return {};
    if (!member->is_array()) return table_.update_source_status(id, SourceState::kReadError, 0, "invalid_record");
    auto spool = reserve_spool_file(area_, kSectionSpoolLimit, spool_budget_);
    if (!spool.ok()) {
      if (lacks_room(spool.error())) return table_.update_source_status(id, SourceState::kTruncated, 0, "source_limit");
      return std::move(spool).error();
    }
    RecordContext context = make_context(SourcePolicyKind::kRecords, section.item_policy, std::move(spool).value());
    std::uint64_t raw_bytes = 0;
    const std::size_t count = std::min<std::size_t>(member->size(), section.item_limit);
    for (std::size_t i = 0; i < count; ++i) {
      if (auto status = check_collection_deadline(job_); !status.ok()) return status;
      std::string line = json::compact_json((*member)[i]);
      line.push_back('\n');
      // Array items take the same path as lines read from a file, so they need the newline added
      // above.
      auto taken = record_pipeline_write(context, line);
      if (!taken.ok()) return std::move(taken).error();
      raw_bytes = saturating_add(raw_bytes, line.size());
    }
    // Items beyond the limit never reach the pipeline, so they are counted here. With 12 items, a
    // limit of 10 and one invalid record, the excess is 2 and the dropped total 3.
    const std::uint64_t excess = saturating_sub(member->size(), section.item_limit);
    const std::uint64_t dropped =
        saturating_add(saturating_add(excess, context.invalid_records), context.dropped_after_limit);
    const bool ok = dropped == 0 && !context.output_limit && context.stats.truncated_values == 0;
    std::optional<std::string> reason;
    if (context.invalid_records > 0) {
      reason = "invalid_record";
    } else if (context.output_limit) {
      // The specific reasons come first; what remains, such as excess items or shortened values,
      // is reported as "source_limit".
      reason = "output_limit";
    } else if (!ok) {
      reason = "source_limit";
    }
    const std::uint64_t written = context.spool.written();
    if (auto status = table_.update_source_status(id, ok ? SourceState::kOk : SourceState::kTruncated, written, reason);
        !status.ok()) {
      return status;
    }
    // Unlike a record file, a section gets an entry even if nothing was written, so an empty array
    // still appears in the archive.
    DataEntryMetadata metadata;
    metadata.path = section.archive_path;
    metadata.source_ids = {id};
    metadata.original_format = OriginalFormat::kJsonl;
    metadata.raw_bytes_read = raw_bytes;
    metadata.records = context.records_written;
    metadata.dropped_records = dropped;
    metadata.filter_stats = context.stats;
    return add_entry(std::move(context.spool), std::move(metadata), id);
  }

  // Takes the known sessions and free slots as they stand now, so a context must be made just
  // before its source is read and not ahead of time.
  RecordContext make_context(SourcePolicyKind kind, std::shared_ptr<const FieldPolicy> policy, SpoolFile spool) {
    RecordContext context;
    context.salt = salt_;
    context.kind = kind;
    context.record_policy = std::move(policy);
    context.spool = std::move(spool);
    context.known_runtime_ids = runtime_session_ids(request_.sessions);
    context.runtime_session_slots = saturating_sub(kMaxSessions, request_.sessions.size());
    return context;
  }

  // Takes over the spool file; the owner is the source the entry is filed under. A failure here
  // ends the run.
  BundleStatus add_entry(SpoolFile spool, DataEntryMetadata metadata, const std::string& owner) {
    auto entry = make_data_entry(std::move(spool), std::move(metadata), owner);
    if (!entry.ok()) return std::move(entry).error();
    entries_.push_back(std::move(entry).value());
    return {};
  }

  // Held by reference, so the clock has to outlive the run.
  const bundle::JobClock& job_;
  std::shared_ptr<SpoolArea> area_;
  SourcePlan plan_;
  CollectionRequest request_;
  StatusTable table_;
  // Set together with flow_ in check_request, and both stay empty when no policy asks for flow
  // records.
  std::optional<std::string> flow_source_;
  std::optional<FlowCoverage> flow_;
  FilterSalt salt_{};
  std::vector<DataEntry> entries_;
  // Source bytes that files may still use; it shrinks as files are accepted.
  std::uint64_t byte_budget_ = 0;
  // Passed unchanged to each reservation, as the ceiling for spooled output.
  std::uint64_t spool_budget_ = 0;
  std::uint64_t spool_slots_ = 0;
  std::uint64_t files_considered_ = 0;
};

}  // namespace

// Returns either the filtered document or, as a string, the reason it was refused. Callers tell
// the two apart by the type held.
DocumentFilterResult filter_configuration_document(std::string_view bytes) {
  auto value = parse_json(bytes);
  if (!value) return std::string("invalid_record");
  drop_secret_members(*value);
  return std::move(*value);
}

// Takes the plan and the request by value because the run consumes both.
BundleResult<CollectionResult> collect_source_records(const bundle::JobClock& job,
                                                      const std::shared_ptr<SpoolArea>& area, SourcePlan plan,
                                                      CollectionRequest request) {
  Run run(job, area, std::move(plan), std::move(request));
  return run.run();
}

}  // namespace vx::diagnostics::sources
