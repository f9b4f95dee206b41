#include "common/envelope_reader.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_dispose.h"
#include "common/json_reader.h"

namespace vx {

namespace {

using Json = nlohmann::ordered_json;

// A number no double holds (an integer past 64 bits, 1e400) stays as it was
// written, so the caller still tells an integer from a float; members given
// twice keep the later value.
// The envelope's own object holds a value as deep as the module channel
// carries it, and no deeper.
json::JsonReaderOptions envelope_options() {
  json::JsonReaderOptions options;
  options.depth_budget = json::depth_budget_for_levels(json::kValueNestingLevels + 1);
  options.numerals_in_values = json::NumeralsInValues::kAsWritten;
  return options;
}

// The value's compact text as the JSON library writes its sorted map
// (library_compact_json writes members in their order and knows no kept
// numeral): members sorted by key, every scalar as the library writes it
// (non-ASCII as UTF-8), a kept numeral as it was written. Written without
// recursion, its open containers on the heap.
void write_sorted(std::string& out, const Json& value) {
  struct Open {
    std::vector<const Json*> items;  // elements, or members in key order
    std::vector<const std::string*> keys;
    std::size_t next = 0;
    bool object = false;
  };
  std::vector<Open> open;
  const Json* item = &value;
  for (;;) {
    if (item->is_object()) {
      Open container{{}, {}, 0, true};
      std::vector<Json::const_iterator> members;
      members.reserve(item->size());
      for (auto it = item->cbegin(); it != item->cend(); ++it) members.push_back(it);
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.key() < b.key(); });
      for (const auto& member : members) {
        container.keys.push_back(&member.key());
        container.items.push_back(&member.value());
      }
      out.push_back('{');
      open.push_back(std::move(container));
    } else if (item->is_array()) {
      Open container;
      for (const auto& element : *item) container.items.push_back(&element);
      out.push_back('[');
      open.push_back(std::move(container));
    } else if (json::is_kept_numeral(*item)) {
      out.append(item->get_binary().begin(), item->get_binary().end());
    } else {
      out += item->dump();
    }
    // The next item of the innermost open container, closing the ones done.
    item = nullptr;
    while (!open.empty()) {
      Open& top = open.back();
      if (top.next < top.items.size()) {
        if (top.next > 0) out.push_back(',');
        if (top.object) {
          out += Json(*top.keys[top.next]).dump();
          out.push_back(':');
        }
        item = top.items[top.next++];
        break;
      }
      out.push_back(top.object ? '}' : ']');
      open.pop_back();
    }
    if (item == nullptr) return;
  }
}

}  // namespace

FfiResult parseFfiResultJson(std::string_view envelope, const char* fallback_error) noexcept {
  FfiResult out;
  try {
    // Torn down without asking for memory: a reader that met memory running
    // out still holds the tree it read.
    json::Holder<Json> held;
    Json& doc = *held;
    json::JsonReader reader(envelope, envelope_options());
    bool readable = reader.read_value(doc) && reader.finish() && doc.is_object();
    if (readable) {
      if (auto it = doc.find("ok"); it != doc.end()) {
        if (it->is_boolean()) {
          out.ok = it->get<bool>();
        } else {
          readable = false;
        }
      }
    }
    if (readable) {
      if (auto it = doc.find("error"); it != doc.end()) {
        if (it->is_string()) {
          out.error = std::move(it->get_ref<std::string&>());
        } else {
          readable = false;
        }
      }
    }
    if (readable) {
      if (auto it = doc.find("value"); it != doc.end()) {
        if (it->is_string()) {
          out.value = std::move(it->get_ref<std::string&>());
        } else if (it->is_null()) {
          out.value = "null";
        } else {
          write_sorted(out.value, *it);
        }
      }
    }
    if (!readable) out.error = std::string(kEnvelopeParseError);
    if (!out.ok && out.error.empty()) out.error = fallback_error == nullptr ? "" : fallback_error;
  } catch (...) {
    out.ok = false;
    out.value.clear();
    out.error = std::string(kEnvelopeParseError);
  }
  return out;
}

}  // namespace vx
