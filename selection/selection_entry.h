#pragma once
// What every JSON entry of the server-selection library shares: the calling
// shape (one NUL-terminated UTF-8 text in, one native string out), the
// reading rules of its input documents and the selection error object
// {"error":"<message>"} that answers every failure.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "common/json_record.h"
#include "common/result.h"

namespace vx::selection {

using Json = nlohmann::ordered_json;

// The member of the selection error object.
inline constexpr std::string_view kErrorMember = "error";

// {"error":"<message>"}, compact.
std::string selection_error_object(std::string_view message);

// An entry's own fixed texts.
struct EntryTexts {
  std::string_view invalid_argument;  // null or not UTF-8
  std::string_view read_failure;      // before ": " and the reader's description
  std::string_view internal_fault;    // a fault inside the entry
};

// The texts of the entries of the allowed-country filter, the usage-history
// match and the region-speed and probe-load entries, which share them.
extern const EntryTexts kSharedEntryTexts;

// A failure of an entry's computation: the reader's description of a
// problem in the document (answered after the read-failure label), or a
// message of its own.
struct EntryFailure {
  bool read_problem = true;
  std::string text;
};
using EntryAnswer = Result<std::string, EntryFailure>;

// Runs one entry: checks the argument, runs `compute` on its text and answers
// its JSON or the error object as a native string; null only when not even
// the error object can be made. Never throws.
char* run_selection_entry(const char* argument, const EntryTexts& texts,
                          const std::function<EntryAnswer(std::string_view)>& compute);

// The reader options of every selection document: 127 levels of nesting.
json::JsonReaderOptions selection_reader_options();

// Reads one whole document with `read`; the failure is the reader's
// description with its position.
template <typename T, typename Read>
Result<T, EntryFailure> read_document(std::string_view text, Read&& read) {
  json::JsonReader reader(text, selection_reader_options());
  T value{};
  if (!read(reader, value) || !reader.finish()) return EntryFailure{true, reader.error().text()};
  return value;
}

template <typename Record>
Result<Record, EntryFailure> read_record_document(std::string_view text, const json::RecordSpec<Record>& spec) {
  return read_document<Record>(text, [&spec](json::JsonReader& r, Record& out) { return json::read_record(r, spec, out); });
}

// An object-only record whose other members are kept in `extras`, in
// document order (a line's extra members). Named fields follow the record
// reader's rules. Read it with read_with_extras.
template <typename Record>
json::RecordSpec<Record> record_with_extras(std::string_view name, std::vector<json::Field<Record>> fields,
                                            json::OrderedMap<Json> Record::*extras) {
  json::RecordSpec<Record> spec{name, std::move(fields), json::UnknownMembers::kCallback, {}, false};
  spec.on_unknown_member = json::keep_unknown_members(extras);
  return spec;
}

// Reads a record of record_with_extras: a repeated extra member keeps its
// later value in the earlier place, merged once the record is read, so a
// line of many members reads in linear time.
template <typename Record>
bool read_with_extras(json::JsonReader& r, const json::RecordSpec<Record>& spec, Record& out,
                      json::OrderedMap<Json> Record::*extras) {
  if (!json::read_record(r, spec, out)) return false;
  json::merge_repeated_keys(out.*extras);
  return true;
}

// A unit enumeration read as "name" or {"name": null}; names compared exactly.
template <typename T>
json::EnumSpec<T> unit_enum(std::string_view name, std::vector<std::pair<std::string_view, T>> values) {
  json::EnumSpec<T> spec{name, {}};
  for (auto& [text, value] : values) spec.variants.push_back(json::unit_variant(text, value));
  return spec;
}

}  // namespace vx::selection
