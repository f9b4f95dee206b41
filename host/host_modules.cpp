/*
 * Builds the providers for four small script modules: launch URLs, exit and restart, the channel
 * name, and the preferred locales. Each provider captures what it needs and adds its module to a
 * builder; the module's methods then call the plain functions defined above them. The channel and
 * locale data are read again on every call, so nothing is cached. Only the launch URL module keeps
 * state, and that state ties the registered listener to the module's life.
 */
#include "host/host_modules.h"

#include <unistd.h>
#include <unicode/uloc.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/atomic_file.h"
#include "common/crypto.h"
#include "common/utf8.h"
#include "storage/callback_lifetime.h"

using vx::modules::Arguments;
using vx::modules::Json;
using vx::modules::Method;
using vx::modules::ModuleContext;
using vx::modules::ModuleDefinition;
using vx::modules::PackageBuilder;
using vx::modules::Promise;

// The marker holds the channel name in standard base64, which never decodes
// longer than its text.
extern "C" std::size_t channel_text_decode(const char* text, std::size_t text_length, char* output,
                                           std::size_t output_capacity) {
  // Exceptions must not cross the C boundary, so a failed allocation, too, ends as a result of 0.
  try {
    // The cast turns a length above the largest signed size negative, which rejects it.
    if (text == nullptr || output == nullptr || static_cast<std::ptrdiff_t>(text_length) < 0) return 0;
    std::string_view encoded(text, text_length);
    if (!vx::is_valid_utf8(encoded)) return 0;
    auto decoded = vx::base64_decode(encoded);
    // Checked before the copy, so a result that is too long writes nothing at all rather than a
    // cut-off name.
    if (!decoded.ok() || decoded->empty() || decoded->size() > output_capacity) return 0;
    std::memcpy(output, decoded->data(), decoded->size());
    return decoded->size();
  } catch (...) {
    return 0;
  }
}

namespace vx::host {

std::string read_channel(const std::filesystem::path& program_folder) {
  // Joining an empty folder with the marker name would give a relative path and read from the
  // working directory.
  if (program_folder.empty()) return {};
  // Whatever stands at the name, an unreadable marker is no channel: the
  // promise never rejects.
  auto read = read_file(program_folder / std::string(kChannelMarker));
  if (!read.ok()) return {};
  const std::string& text = read.value();
  // The encoded length is enough room: four characters decode to at most three bytes.
  std::string output(text.size(), '\0');
  // Cuts the buffer to what was written; a failed decode returns 0 and leaves an empty string.
  output.resize(channel_text_decode(text.data(), text.size(), output.data(), output.size()));
  return output;
}

// For process 4242 this is "--wait-for-process-exit=4242".
std::string restart_argument(long pid) { return "--wait-for-process-exit=" + std::to_string(pid); }

namespace {

// "en_US.UTF-8@euro" -> "en-US"; empty for "C" and "POSIX".
std::string tag_of(std::string_view locale) {
  // Cutting first lets "C.UTF-8" count as "C". Whatever follows an "@" is lost as well:
  // "sr_RS@latin" becomes "sr-RS".
  auto cut = locale.find_first_of(".@");
  locale = locale.substr(0, cut);
  if (locale.empty() || locale == "C" || locale == "POSIX") return {};
  std::string tag(locale);
  for (char& c : tag) {
    if (c == '_') c = '-';
  }
  return tag;
}

std::string region_of(const std::string& tag) {
  // The last two-letter upper-case subtag is the region (zh-Hant-TW -> TW).
  std::string region;
  std::size_t start = 0;
  while (start <= tag.size()) {
    auto end = tag.find('-', start);
    auto part = tag.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The first subtag is the language and can't be a region. Numeric regions don't match either,
    // so "es-419" yields nothing. The casts matter because isupper is undefined for negative
    // values.
    if (start > 0 && part.size() == 2 && std::isupper(static_cast<unsigned char>(part[0])) &&
        std::isupper(static_cast<unsigned char>(part[1]))) {
      region = part;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return region;
}

// Turns the hyphens back into underscores, the separator of ICU locale ids: "ar-EG" is asked as
// "ar_EG".
bool right_to_left(const std::string& tag) {
  std::string icu_tag = tag;
  for (char& c : icu_tag) {
    if (c == '-') c = '_';
  }
  return uloc_isRightToLeft(icu_tag.c_str()) != 0;
}

}  // namespace

// The lookup is passed in, so a caller can supply an environment other than the process's own. The
// result has at least one record, in order of preference.
std::vector<LocaleRecord> preferred_locales(const std::function<const char*(const char*)>& getenv) {
  std::vector<std::string> tags;
  // A std::string can't be built from a null pointer, so an unset variable is read as empty.
  auto value = [&](const char* name) -> std::string {
    const char* text = getenv(name);
    return text != nullptr ? text : "";
  };
  std::string primary;
  // The first variable that yields a tag wins. One that holds "C" is passed over like an unset
  // one, so LC_ALL=C with LANG=de_DE gives "de-DE".
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    primary = tag_of(value(name));
    if (!primary.empty()) break;
  }
  // LANGUAGE counts only beside a real locale, as gettext reads it.
  auto list = value("LANGUAGE");
  // "de:fr_CH" gives "de" and "fr-CH", in that order; empty entries and "C" are skipped.
  if (!primary.empty() && !list.empty()) {
    std::size_t start = 0;
    while (start <= list.size()) {
      auto end = list.find(':', start);
      auto tag = tag_of(std::string_view(list).substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (!tag.empty()) tags.push_back(tag);
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  if (tags.empty()) tags.push_back(primary.empty() ? "en-US" : primary);
  std::string country;
  // One country serves all records, and the primary locale is asked first: LANG=de_AT with
  // LANGUAGE=fr_CH:de reports AT for both entries.
  for (const auto& candidate : {primary, tags.front()}) {
    country = region_of(candidate);
    if (!country.empty()) break;
  }
  if (country.empty()) country = "US";
  std::vector<LocaleRecord> records;
  for (const auto& tag : tags) {
    // The language is the text before the first hyphen, or the whole tag if it has none.
    records.push_back(LocaleRecord{country, tag.substr(0, tag.find('-')), tag, right_to_left(tag)});
  }
  return records;
}

// The runtime is held by reference, so it must outlive the modules made here and their teardown.
modules::PackageProvider make_app_open_package_provider(platform::LaunchUrlRuntime& runtime) {
  return [&runtime](PackageBuilder& builder) {
    builder.add_module("AppOpen", [&runtime](const ModuleContext& context) {
      // The module's listening state. Its teardown, when the module goes,
      // invalidates the lifetime, so the registered listener (which holds
      // the lifetime weakly) reports every later URL as not delivered and
      // the runtime keeps it queued; then the registration is cleared if it
      // is still this module's.
      struct State {
        std::mutex mutex;
        bool listening = false;
        std::uint64_t listener_id = 0;
        std::shared_ptr<storage::CallbackLifetime> lifetime;
      };
      // The methods share this state, and the deleter runs when the last of them is gone.
      // Invalidating comes before clearing, so a URL that arrives in between is refused instead of
      // emitted.
      auto state = std::shared_ptr<State>(new State, [&runtime](State* s) {
        if (s->lifetime) s->lifetime->invalidate();
        if (s->listener_id != 0) runtime.clear_listener(s->listener_id);
        delete s;
      });
      auto events = context.events;
      return ModuleDefinition{
          "AppOpen",
          {},
          {
              // No argument is read and none is refused: the promise never rejects.
              Method::promise("getLaunchURL", std::nullopt,
                              [&runtime](const Arguments&, Promise promise) { promise.resolve(runtime.launch_url()); }),
              Method::fire("addListener", 1,
                           [&runtime, state, events](const Arguments&) {
                             std::weak_ptr<storage::CallbackLifetime> weak;
                             {
                               std::lock_guard lock(state->mutex);
                               // Repeated calls keep the first registration; a second listener
                               // would be one whose id gets overwritten.
                               if (state->listening) return;
                               state->listening = true;
                               state->lifetime = storage::makeCallbackLifetime();
                               weak = state->lifetime;
                             }
                             // Registered with the mutex released, so no lock of this module is
                             // held while the runtime does its work.
                             auto id = runtime.set_listener([weak, events](const std::string& url) {
                               auto lifetime = weak.lock();
                               if (!lifetime) return false;
                               bool raised = false;
                               lifetime->deliver_if_alive([&] {
                                 // Without an event emitter nothing is raised, and the URL is
                                 // reported as not delivered.
                                 if (!events) return;
                                 events->emit("url", Json{{"url", url}});
                                 raised = true;
                               });
                               return raised;
                             });
                             std::lock_guard lock(state->mutex);
                             // The teardown needs this id to clear the registration; 0 means there
                             // is none.
                             state->listener_id = id;
                           }),
              Method::fire("removeListeners", 1, [](const Arguments&) {}),
          }};
    });
  };
}

modules::PackageProvider make_exit_app_package_provider(ExitActions actions) {
  return [actions](PackageBuilder& builder) {
    builder.add_module("ExitAppCxx", [actions](const ModuleContext&) {
      return ModuleDefinition{
          "ExitAppCxx",
          {},
          {
              Method::fire("exit", 0,
                           [actions](const Arguments&) {
                             // An unset action makes the call do nothing.
                             if (actions.explicit_close) actions.explicit_close();
                           }),
              Method::fire("restart", 0,
                           [actions](const Arguments&) {
                             // The new process is started first, with this process's id as
                             // argument. If there is no start action or it fails, the running app
                             // stays open.
                             if (!actions.start_program || !actions.start_program({restart_argument(::getpid())})) return;
                             if (actions.explicit_close) actions.explicit_close();
                           }),
          }};
    });
  };
}

// The folder is copied into each closure, so the caller's path need not live on.
modules::PackageProvider channel_package_provider(std::filesystem::path program_folder) {
  return [program_folder](PackageBuilder& builder) {
    builder.add_module("ChannelId", [program_folder](const ModuleContext&) {
      return ModuleDefinition{
          "ChannelId",
          {},
          {
              // No argument is read and none is refused: the promises never reject.
              Method::promise("getChannelId", std::nullopt,
                              [program_folder](const Arguments&, Promise promise) {
                                promise.resolve(read_channel(program_folder));
                              }),
              Method::promise("getWalleChannelId", std::nullopt,
                              [](const Arguments&, Promise promise) { promise.resolve(""); }),
          }};
    });
  };
}

modules::PackageProvider locale_package_provider() {
  return [](PackageBuilder& builder) {
    builder.add_module("VantorixLocalize", [](const ModuleContext&) {
      return ModuleDefinition{
          "VantorixLocalize",
          {},
          {Method::sync("getLocales", 0, [](const Arguments&) -> Result<Json> {
            Json records = Json::array();
            // The wrapper gives std::getenv the signature that preferred_locales takes.
            for (const auto& record : preferred_locales([](const char* name) { return std::getenv(name); })) {
              records.push_back(Json{{"countryCode", record.country_code},
                                     {"isRTL", record.is_rtl},
                                     {"languageCode", record.language_code},
                                     {"languageTag", record.language_tag}});
            }
            return records;
          })}};
    });
  };
}

}  // namespace vx::host
