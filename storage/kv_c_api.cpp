#include "storage/kv_c_api.h"

#include <unordered_map>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "common/ffi.h"
#include "common/json_reader.h"
#include "common/utf8.h"
#include "platform/paths.h"
#include "storage/kv_legacy_import.h"
#include "storage/kv_store.h"

namespace vx::storage {

namespace fs = std::filesystem;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Answers: the success envelope keeps NUL characters as JSON escapes; the
// failure envelope writes them as blanks.
char* answer_ok(const nlohmann::ordered_json& value) {
  nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
  envelope["ok"] = true;
  envelope["value"] = value;
  return ffi_into_c_string(envelope.dump());
}

char* answer_error(std::string message) {
  for (char& c : message) {
    if (c == '\0') c = ' ';
  }
  return json_envelope_error(message);
}

char* answer_status(const KvStatus& status) { return status.ok() ? answer_ok(nullptr) : answer_error(status.error().message); }

// One argument: its name (for UTF-8 faults) and the context of its JSON faults.
struct Argument {
  std::string_view name;
  std::string_view context;
};
constexpr Argument kKeyArg{"key", "key JSON invalid"};
constexpr Argument kValueArg{"value", "value JSON invalid"};
constexpr Argument kKeysArg{"keys", "keys JSON invalid"};
constexpr Argument kPairsArg{"pairs", "pairs JSON invalid"};
constexpr Argument kEntriesArg{"entries", "entries JSON invalid"};
constexpr Argument kRemoveKeysArg{"removeKeys", "removeKeys JSON invalid"};

KvResult<std::string_view> argument_text(const char* text, const Argument& argument) {
  if (text == nullptr) return KvError{std::string(argument.name) + " is missing"};
  std::string_view view(text);
  if (auto fault = find_utf8_fault(view)) {
    return KvError{std::string(argument.name) + " is not valid UTF-8: " + fault->describe()};
  }
  return view;
}

json::JsonReaderOptions reader_options() {
  json::JsonReaderOptions options;
  options.null_name = "null";
  return options;
}

KvError json_fault(const Argument& argument, const json::JsonReader& reader) {
  return KvError{kv_json_error_message(argument.context, reader.error().text())};
}

KvResult<std::string> parse_string(std::string_view text, const Argument& argument) {
  json::JsonReader reader(text, reader_options());
  std::string out;
  if (!reader.read_string(out) || !reader.finish()) return json_fault(argument, reader);
  return out;
}

KvResult<std::vector<std::string>> parse_string_list(std::string_view text, const Argument& argument) {
  json::JsonReader reader(text, reader_options());
  std::vector<std::string> out;
  if (!reader.begin_array()) return json_fault(argument, reader);
  while (reader.next_element()) {
    std::string item;
    if (!reader.read_string(item)) return json_fault(argument, reader);
    out.push_back(std::move(item));
  }
  if (reader.failed() || !reader.finish()) return json_fault(argument, reader);
  return out;
}

// Arrays of arrays of strings; the length rule of each inner array is the caller's.
KvResult<std::vector<std::vector<std::string>>> parse_string_rows(std::string_view text, const Argument& argument,
                                                                  bool exactly_two) {
  json::JsonReader reader(text, reader_options());
  std::vector<std::vector<std::string>> out;
  if (!reader.begin_array()) return json_fault(argument, reader);
  while (reader.next_element()) {
    if (!reader.begin_array(exactly_two ? "a tuple of size 2" : "a sequence")) return json_fault(argument, reader);
    std::vector<std::string> row;
    while (reader.next_element()) {
      if (exactly_two && row.size() == 2) {
        (void)reader.fail("trailing characters");
        return json_fault(argument, reader);
      }
      std::string item;
      if (!reader.read_string(item)) return json_fault(argument, reader);
      row.push_back(std::move(item));
    }
    if (reader.failed()) return json_fault(argument, reader);
    if (exactly_two && row.size() != 2) {
      (void)reader.fail("invalid length " + std::to_string(row.size()) + ", expected a tuple of size 2");
      return json_fault(argument, reader);
    }
    out.push_back(std::move(row));
  }
  if (reader.failed() || !reader.finish()) return json_fault(argument, reader);
  return out;
}

// Reads and checks one argument completely.
template <typename T, typename Parse>
KvResult<T> read_argument(const char* text, const Argument& argument, Parse&& parse) {
  VX_ASSIGN_OR_RETURN(std::string_view view, argument_text(text, argument));
  return parse(view, argument);
}

template <typename Body>
char* guarded(Body&& body) noexcept {
  return ffi_guard(std::forward<Body>(body), [] { return answer_error(std::string(kKvEntryFault)); });
}

// Runs `work` on the locked, loaded store.
template <typename Work>
char* with_store(Work&& work) {
  auto store = kv_store_lock();
  if (!store.ok()) return answer_error(store.error().message);
  if (auto loaded = kv_store_ensure_loaded(*store.value()); !loaded.ok()) return answer_error(loaded.error().message);
  return work(*store.value());
}

// After "clear": the store's folder is its own, so everything in it but the
// manifest goes, whoever wrote it: files, and folders with their contents.
// Symbolic links and special files are left, and never followed.
void remove_store_leftovers(const fs::path& directory) {
  std::error_code ec;
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == kKvManifestName) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::error_code removal;
    if (S_ISREG(st.st_mode)) {
      fs::remove(it->path(), removal);
    } else if (S_ISDIR(st.st_mode)) {
      fs::remove_all(it->path(), removal);
    }
  }
}

// Numbers in the text that are not finite doubles become null, outside strings.
std::string rewrite_non_finite_numbers(std::string_view text) {
  auto finite_number = [](std::string_view run) {
    std::size_t i = 0;
    if (i < run.size() && (run[i] == '+' || run[i] == '-')) ++i;
    const std::size_t int_start = i;
    while (i < run.size() && std::isdigit(static_cast<unsigned char>(run[i]))) ++i;
    if (i == int_start) return false;
    if (i < run.size() && run[i] == '.') {
      const std::size_t frac = ++i;
      while (i < run.size() && std::isdigit(static_cast<unsigned char>(run[i]))) ++i;
      if (i == frac) return false;
    }
    if (i < run.size() && (run[i] == 'e' || run[i] == 'E')) {
      ++i;
      if (i < run.size() && (run[i] == '+' || run[i] == '-')) ++i;
      const std::size_t exp = i;
      while (i < run.size() && std::isdigit(static_cast<unsigned char>(run[i]))) ++i;
      if (i == exp) return false;
    }
    if (i != run.size()) return false;
    return std::isfinite(std::strtod(std::string(run).c_str(), nullptr));
  };
  auto in_run = [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
  };
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      std::size_t j = i + 1;
      while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      if (j >= text.size()) break;  // an unterminated literal at the end is dropped
      out.append(text.substr(i, j + 1 - i));
      i = j + 1;
    } else if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
      std::size_t j = i;
      while (j < text.size() && in_run(text[j])) ++j;
      const auto run = text.substr(i, j - i);
      if (finite_number(run)) out.append(run);
      else out += "null";
      i = j;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

bool same_element(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b) {
  if (a.is_string() && b.is_string()) return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
  if (a.is_null() && b.is_null()) return true;
  if (a.is_boolean() && b.is_boolean()) return a.get<bool>() == b.get<bool>();
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  return false;
}

fs::path legacy_folder() {
  auto roaming = platform::roaming_app_data_dir();
  if (!roaming.ok()) return {};
  return roaming.value() / kKvLegacyFolder;
}

}  // namespace

KvResult<std::string> kv_string_set_add(std::string_view current, bool present, std::string_view value) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  if (present) {
    const std::string rewritten = rewrite_non_finite_numbers(current);
    json::JsonReader reader(rewritten, kv_json_reader_options());
    nlohmann::ordered_json parsed;
    const bool read = reader.read_value(parsed) && reader.finish();
    // The rewritten text's position would mislead: the depth alone is named.
    if (!read && reader.nesting_refused()) return KvError{kv_json_error_message(kKvStoredSetContext, reader.error().description)};
    if (read && parsed.is_array()) {
      for (auto& element : parsed) {
        const bool container = element.is_array() || element.is_object();
        bool repeated = false;
        if (!container) {
          for (const auto& kept : list) repeated = repeated || same_element(kept, element);
        }
        if (!repeated) list.push_back(std::move(element));
      }
    }
  }
  bool has_value = false;
  for (const auto& kept : list) has_value = has_value || (kept.is_string() && kept.get_ref<const std::string&>() == value);
  if (!has_value) list.push_back(std::string(value));
  return list.dump();
}

}  // namespace vx::storage

using namespace vx::storage;  // NOLINT: the C entries below are thin shells

extern "C" char* kv_storage_get_item(const char* key_text) {
  return guarded([&]() -> char* {
    auto key = read_argument<std::string>(key_text, kKeyArg, parse_string);
    if (!key.ok()) return answer_error(key.error().message);
    auto value = kv_store_get_item(key.value());
    if (!value.ok()) return answer_error(value.error().message);
    return value.value() ? answer_ok(*value.value()) : answer_ok(nullptr);
  });
}

extern "C" char* kv_storage_set_item(const char* key_text, const char* value_text) {
  return guarded([&]() -> char* {
    auto key = read_argument<std::string>(key_text, kKeyArg, parse_string);
    if (!key.ok()) return answer_error(key.error().message);
    auto value = read_argument<std::string>(value_text, kValueArg, parse_string);
    if (!value.ok()) return answer_error(value.error().message);
    return answer_status(kv_store_set_item(key.value(), value.value()));
  });
}

extern "C" char* kv_storage_add_to_string_set(const char* key_text, const char* value_text) {
  return guarded([&]() -> char* {
    auto key_view = argument_text(key_text, kKeyArg);
    if (!key_view.ok()) return answer_error(key_view.error().message);
    auto value_view = argument_text(value_text, kValueArg);
    if (!value_view.ok()) return answer_error(value_view.error().message);
    auto key = parse_string(key_view.value(), kKeyArg);
    if (!key.ok()) return answer_error(key.error().message);
    auto value = parse_string(value_view.value(), kValueArg);
    if (!value.ok()) return answer_error(value.error().message);
    return with_store([&](KeyValueStore& store) -> char* {
      auto current = kv_store_lookup(store, key.value());
      if (!current.ok()) return answer_error(current.error().message);
      const auto& text = current.value();
      auto list = kv_string_set_add(text ? *text : std::string_view(), text.has_value(), value.value());
      if (!list.ok()) return answer_error(list.error().message);
      return answer_status(kv_store_set_item_locked(store, key.value(), list.value()));
    });
  });
}

extern "C" char* kv_storage_remove_item(const char* key_text) {
  return guarded([&]() -> char* {
    auto key = read_argument<std::string>(key_text, kKeyArg, parse_string);
    if (!key.ok()) return answer_error(key.error().message);
    return answer_status(kv_store_remove_item(key.value()));
  });
}

extern "C" char* kv_storage_clear() {
  return guarded([&]() -> char* {
    return with_store([&](KeyValueStore& store) -> char* {
      auto committed = kv_store_write_change(store, [](const fs::path&, KeyValueChange& change) -> KvStatus {
        change.items.clear();
        return {};
      });
      if (!committed.ok()) return answer_error(committed.error().message);
      remove_store_leftovers(*store.directory);
      return answer_ok(nullptr);
    });
  });
}

extern "C" char* kv_storage_get_all_keys() {
  return guarded([&]() -> char* {
    return with_store([&](KeyValueStore& store) -> char* {
      nlohmann::ordered_json keys = nlohmann::ordered_json::array();
      for (const auto& [key, value] : store.items.entries()) keys.push_back(key);
      return answer_ok(keys);
    });
  });
}

extern "C" char* kv_storage_multi_get(const char* keys_text) {
  return guarded([&]() -> char* {
    auto keys = read_argument<std::vector<std::string>>(keys_text, kKeysArg, parse_string_list);
    if (!keys.ok()) return answer_error(keys.error().message);
    return with_store([&](KeyValueStore& store) -> char* {
      nlohmann::ordered_json out = nlohmann::ordered_json::array();
      // The store is held for the whole call, so a key asked again answers
      // as it did the first time: its value file is read once.
      std::unordered_map<std::string_view, std::size_t> first_answer;
      for (const auto& key : keys.value()) {
        if (auto seen = first_answer.find(key); seen != first_answer.end()) {
          out.push_back(out[seen->second]);
          continue;
        }
        first_answer.emplace(key, out.size());
        auto value = kv_store_lookup(store, key);
        if (!value.ok()) return answer_error(value.error().message);
        nlohmann::ordered_json pair = nlohmann::ordered_json::array();
        pair.push_back(key);
        if (value.value()) pair.push_back(*value.value());
        else pair.push_back(nullptr);
        out.push_back(std::move(pair));
      }
      return answer_ok(out);
    });
  });
}

extern "C" char* kv_storage_multi_set(const char* pairs_text) {
  return guarded([&]() -> char* {
    auto rows = read_argument<std::vector<std::vector<std::string>>>(
        pairs_text, kPairsArg, [](std::string_view text, const Argument& argument) {
          return parse_string_rows(text, argument, false);
        });
    if (!rows.ok()) return answer_error(rows.error().message);
    Pairs pairs;
    for (auto& row : rows.value()) {
      if (row.size() < 2) return answer_error(std::string(kKvPairTooShort));
      pairs.emplace_back(std::move(row[0]), std::move(row[1]));
    }
    return answer_status(kv_store_set_many(pairs));
  });
}

extern "C" char* kv_storage_multi_remove(const char* keys_text) {
  return guarded([&]() -> char* {
    auto keys = read_argument<std::vector<std::string>>(keys_text, kKeysArg, parse_string_list);
    if (!keys.ok()) return answer_error(keys.error().message);
    return with_store([&](KeyValueStore& store) -> char* {
      return answer_status(kv_store_write_change(store, [&](const fs::path&, KeyValueChange& change) -> KvStatus {
        for (const auto& key : keys.value()) change.items.remove(key);
        return {};
      }));
    });
  });
}

extern "C" char* kv_storage_mutate(const char* entries_text, const char* remove_keys_text) {
  return guarded([&]() -> char* {
    auto entries_view = argument_text(entries_text, kEntriesArg);
    if (!entries_view.ok()) return answer_error(entries_view.error().message);
    auto remove_view = argument_text(remove_keys_text, kRemoveKeysArg);
    if (!remove_view.ok()) return answer_error(remove_view.error().message);
    auto entries = parse_string_rows(entries_view.value(), kEntriesArg, true);
    if (!entries.ok()) return answer_error(entries.error().message);
    auto remove_keys = parse_string_list(remove_view.value(), kRemoveKeysArg);
    if (!remove_keys.ok()) return answer_error(remove_keys.error().message);
    if (entries.value().empty() && remove_keys.value().empty()) return answer_ok(nullptr);
    std::unordered_set<std::string> seen;
    for (const auto& entry : entries.value()) {
      if (!seen.insert(entry[0]).second) return answer_error(std::string(kKvRepeatedKey));
    }
    for (const auto& key : remove_keys.value()) {
      if (!seen.insert(key).second) return answer_error(std::string(kKvRepeatedKey));
    }
    return with_store([&](KeyValueStore& store) -> char* {
      return answer_status(kv_store_write_change(store, [&](const fs::path& directory, KeyValueChange& change) -> KvStatus {
        for (const auto& entry : entries.value()) VX_TRY(kv_store_stage_entry(directory, change, entry[0], entry[1]));
        for (const auto& key : remove_keys.value()) change.items.remove(key);
        return {};
      }));
    });
  });
}

// Imports the previous client's entries that the store does not hold yet, as
// one change; answers the number of entries imported.
extern "C" char* kv_storage_migrate_from_async_storage() {
  return guarded([&]() -> char* {
    return with_store([&](KeyValueStore& store) -> char* {
      const fs::path folder = legacy_folder();
      if (folder.empty()) return answer_ok(0);
      const fs::path manifest = folder / "Storage" / kKvManifestName;
      const fs::path single = folder / "store.dat";
      std::error_code ec;
      KvResult<KvPairs> pairs = KvPairs{};
      if (fs::exists(manifest, ec)) pairs = kv_store_import_legacy(manifest, true);
      else if (fs::exists(single, ec)) pairs = kv_store_import_legacy(single, false);
      else return answer_ok(0);
      if (!pairs.ok()) return answer_error("cannot import previous storage: " + pairs.error().message);
      std::size_t imported = 0;
      auto committed = kv_store_write_change(store, [&](const fs::path& directory, KeyValueChange& change) -> KvStatus {
        for (const auto& [key, value] : pairs.value()) {
          if (change.items.find(key) != nullptr) continue;
          VX_TRY(kv_store_stage_entry(directory, change, key, value));
          ++imported;
        }
        return {};
      });
      if (!committed.ok()) return answer_error(committed.error().message);
      return answer_ok(imported);
    });
  });
}

extern "C" char* kv_storage_init(const char* directory) {
  return guarded([&]() -> char* {
    std::optional<std::string_view> text;
    if (directory != nullptr) {
      auto view = argument_text(directory, Argument{"directory", ""});
      if (!view.ok()) return answer_error(view.error().message);
      text = view.value();
    }
    auto store = kv_store_lock();
    if (!store.ok()) return answer_error(store.error().message);
    return answer_status(kv_store_set_directory(*store.value(), text));
  });
}

extern "C" const char* kv_storage_detect_legacy() {
  static const char* text = [] {
    try {
      return static_cast<const char*>(strdup(std::string(kKvLegacyFolder).c_str()));
    } catch (...) {
      return static_cast<const char*>(nullptr);
    }
  }();
  return text;
}
