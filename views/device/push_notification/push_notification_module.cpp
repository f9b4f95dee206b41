/*
 * Turns JSON payloads from the caller into toast XML, hands it to a platform notifier and settles
 * a promise with the outcome. Showing and scheduling share one path: the payload is read, its XML
 * built and parsed once as a check, and only then is a notifier asked for. A shown toast keeps its
 * id and data in a shared state, from which a later press is turned into an emitted event. Removal
 * and the permission answer go straight to the notifier. The module object is owned by the method
 * handlers of the definition built at the end.
 */
#include "views/device/push_notification/push_notification_module.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>

#include "common/json_reader.h"

namespace vx::device {

using modules::Arguments;
using modules::Json;
using modules::Method;
using modules::Promise;

namespace {

constexpr std::string_view kInvalidPayload = "Invalid payload JSON";
constexpr std::string_view kIdRequired = "id is required";
constexpr std::string_view kInvalidTriggerType = "invalid trigger type";
constexpr std::string_view kInvalidTriggerTimestamp = "invalid trigger timestamp";
constexpr std::string_view kDisplayFailed = "Failed to display toast: ";
constexpr std::string_view kScheduleFailed = "Failed to schedule toast: ";
constexpr std::string_view kQueryFailedCode = "E_PERMISSION_QUERY_FAILED";
constexpr std::string_view kQueryFailed = "Failed to query the toast notification setting";
constexpr std::string_view kHostUnavailableCode = "E_PERMISSION_HOST_UNAVAILABLE";
constexpr std::string_view kHostUnavailable = "Toast notifier is unavailable for this host";
// Added to milliseconds since 1970 before they are scaled to the platform's units, and subtracted
// in the range check of a schedule. Both uses must agree, or that check no longer guards the
// multiplication.
constexpr std::int64_t kEpochDifferenceMs = 11644473600000;

std::string unspecified() { return std::string(modules::kUnspecified); }

std::int64_t system_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A member read as the platform's JSON object reads it: missing gives the
// default, another kind is an error of the platform.
Result<std::string, PayloadFailure> string_member(const Json& object, const char* name) {
  // A member that is present but null is of the wrong kind here, not missing. So {"id":"a"} gives
  // an empty title, while {"id":"a","title":null} ends in a platform failure.
  auto found = object.find(name);
  if (found == object.end()) return std::string();
  if (!found->is_string()) return PayloadFailure{"member \"" + std::string(name) + "\" is not a string", true};
  return found->get<std::string>();
}

// The default of 0 for a missing member is what the timestamp check in read_toast_payload relies
// on: a trigger without "timestampMs" is refused there exactly like one that says 0.
Result<double, PayloadFailure> number_member(const Json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end()) return 0.0;
  if (!found->is_number()) return PayloadFailure{"member \"" + std::string(name) + "\" is not a number", true};
  return found->get<double>();
}

// Loads the XML into a document, as the toast is made from one.
Status load_toast_document(const std::string& xml) {
  // Parsed without network access and with libxml's own error printing turned off, so a problem
  // shows up only in the returned status. Escaping does not cover everything: a title holding the
  // control character U+0001 passes escapeXml unchanged, is not allowed in XML 1.0, and makes this
  // return null.
  xmlDocPtr document = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "toast.xml", "UTF-8",
                                     XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (document == nullptr) {
    const xmlError* error = xmlGetLastError();
    // The message is copied into the status, with a fixed text for the case that libxml recorded
    // none. It ends up behind the "Failed to ..." prefix of the rejection.
    return make_error("toast_xml", error != nullptr && error->message != nullptr ? error->message : "malformed toast XML");
  }
  // The tree was wanted only as proof that the text parses. The notifier is given the text itself,
  // so the document is freed at once.
  xmlFreeDoc(document);
  return ok_status();
}

// The text handed out once by "getInitialPressEvent"; nothing in this
// program stores a press there, so it stays empty.
std::mutex initial_press_mutex;
std::string initial_press_event;

// Holds the emitter and the two replaceable sources, notifier and clock. The notifier is asked for
// anew in each call that needs it, so a call sees the state of that moment and not that of
// construction.
class PushNotificationModule {
 public:
  PushNotificationModule(std::shared_ptr<modules::EventEmitter> context, PushNotificationOptions options)
      : context_(std::move(context)), options_(std::move(options)) {
    // Empty options are filled in here, which lets the methods below call both functions without
    // testing them; calling an empty std::function would throw.
    if (!options_.notifier) options_.notifier = [] { return platform::ToastNotifier::for_application(); };
    if (!options_.now_ms) options_.now_ms = system_now_ms;
  }

  // Tells two failures apart by code: a notifier or setting that can't be read, and a host that
  // has no notifier, reported as a successful result holding null.
  void checkPermission(Promise promise) {
    auto notifier = options_.notifier();
    if (!notifier.ok()) return (void)promise.reject(std::string(kQueryFailedCode), std::string(kQueryFailed));
    if (*notifier == nullptr) return (void)promise.reject(std::string(kHostUnavailableCode), std::string(kHostUnavailable));
    auto setting = (*notifier)->setting();
    // Only 0 to 4 count as an answer: 0 is granted, 1 to 4 are denied, and a 5 is reported as a
    // failed query rather than as a denial.
    if (!setting.ok() || *setting < 0 || *setting > 4) {
      return (void)promise.reject(std::string(kQueryFailedCode), std::string(kQueryFailed));
    }
    promise.resolve(*setting == 0 ? "granted" : "denied");
  }

  void display(const std::string& text, Promise promise) {
    answer_faults(promise, "Unknown error displaying toast", [&] { show(text, promise); });
  }

  void schedule(const std::string& text, Promise promise) {
    answer_faults(promise, "Unknown error scheduling toast", [&] { add_to_schedule(text, promise); });
  }

  // A failing platform call here is not the module's to answer: the call
  // ends, and the promise it leaves unsettled is rejected as abandoned.
  void cancel(const std::string& id, Promise promise) {
    // Must come before the first early return. The returns below that settle nothing depend on it
    // to turn the released promise into a rejection.
    promise.reject_when_released();
    auto notifier = options_.notifier();
    if (!notifier.ok()) return;
    if (*notifier == nullptr) return (void)promise.reject(unspecified(), std::string(kHostUnavailable));
    const std::string group(kPushNotificationGroup);
    // The schedule is cleared before the history, and a failure here leaves the history as it was.
    // An id that matches nothing is no failure, so cancelling an unknown toast resolves.
    if (!(*notifier)->remove_from_schedule(group, id).ok()) return;
    if (!(*notifier)->remove_from_history(group, id).ok()) return;
    promise.resolve(nullptr);
  }

  void cancelAll(Promise promise) {
    promise.reject_when_released();
    auto notifier = options_.notifier();
    if (!notifier.ok()) return;
    if (*notifier == nullptr) return (void)promise.reject(unspecified(), std::string(kHostUnavailable));
    const std::string group(kPushNotificationGroup);
    auto scheduled = (*notifier)->scheduled();
    if (!scheduled.ok()) return;
    // The schedule can hold toasts of other groups, so each entry is compared by group and removed
    // by its tag. A failure part way ends the call with the earlier removals already done and the
    // history not yet touched.
    for (const auto& toast : *scheduled) {
      if (toast.group == group && !(*notifier)->remove_from_schedule(group, toast.tag).ok()) return;
    }
    if (!(*notifier)->remove_group_from_history(group).ok()) return;
    promise.resolve(nullptr);
  }

 private:
  // A fault past the platform's own failures rejects with its description,
  // or with `unknown` when it has none.
  template <typename Work>
  static void answer_faults(const Promise& promise, std::string_view unknown, Work&& work) {
    // The work runs to its end inside this block, which is why the callers' lambdas may capture
    // their arguments by reference. Failures reported as results are answered by the work itself;
    // only exceptions arrive here, and their text gets no "Failed to ..." prefix.
    try {
      work();
    } catch (const std::exception& fault) {
      promise.reject(unspecified(), fault.what());
    } catch (...) {
      promise.reject(unspecified(), std::string(unknown));
    }
  }

  void show(const std::string& text, const Promise& promise) {
    auto fail = [&](const std::string& platform_message) {
      promise.reject(unspecified(), std::string(kDisplayFailed) + platform_message);
    };
    // Done before the notifier is asked for, so a bad payload gets its own message even on a host
    // without a notifier. An empty result means the promise has already been rejected, and nothing
    // more may be answered.
    auto toast = prepare_toast(text, false, kDisplayFailed, promise);
    if (!toast) return;
    const auto& [payload, xml] = *toast;
    // The press handler can run long after this call. It therefore gets shared state with its own
    // copies of id and data, and a share of the emitter, instead of references into the payload or
    // to the module.
    auto state = std::make_shared<ToastActivationState>(ToastActivationState{context_, payload.id, payload.data});
    // Copied so that the handler need not capture the module. It is called at press time, which
    // makes "pressedAt" the time of the press and not of the display.
    auto now = options_.now_ms;
    auto notifier = options_.notifier();
    if (!notifier.ok()) return fail(notifier.error().message);
    if (*notifier == nullptr) return fail(std::string(kHostUnavailable));
    auto shown = (*notifier)->show(
        platform::ToastRecord{std::string(kPushNotificationGroup), payload.id, xml, 0},
        [state, now](const std::string& arguments) {
          if (auto event = press_event(*state, arguments, now())) state->context->emit(kPressEvent, std::move(*event));
        });
    if (!shown.ok()) return fail(shown.error().message);
    promise.resolve(nullptr);
  }

  void add_to_schedule(const std::string& text, const Promise& promise) {
    auto fail = [&](const std::string& platform_message) {
      promise.reject(unspecified(), std::string(kScheduleFailed) + platform_message);
    };
    auto toast = prepare_toast(text, true, kScheduleFailed, promise);
    if (!toast) return;
    const auto& [payload, xml] = *toast;
    // The clock is read once and passed in, so the comparison with now and the one-second fallback
    // use the same instant.
    const std::int64_t delivery = schedule_delivery_ms(payload.timestamp_ms, options_.now_ms());
    // platform_time_of adds the epoch difference and multiplies by 10000, so the bound is that sum
    // undone: 922337203685477 - 11644473600000 = 910692730085477 ms. A timestamp of 1e300 arrives
    // here as the largest 64-bit value and is refused before the arithmetic could overflow.
    if (delivery > std::numeric_limits<std::int64_t>::max() / 10000 - kEpochDifferenceMs) {
      return fail("the delivery time is out of range");
    }
    auto notifier = options_.notifier();
    if (!notifier.ok()) return fail(notifier.error().message);
    if (*notifier == nullptr) return fail(std::string(kHostUnavailable));
    auto added = (*notifier)->add_to_schedule(
        platform::ToastRecord{std::string(kPushNotificationGroup), payload.id, xml, platform_time_of(delivery)});
    if (!added.ok()) return fail(added.error().message);
    promise.resolve(nullptr);
  }

  struct PreparedToast {
    ToastPayload payload;
    std::string xml;
  };

  // The payload and its toast XML, loaded once as the platform would; a
  // failure rejects `promise` (a platform one after `failed`) and gives none.
  static std::optional<PreparedToast> prepare_toast(const std::string& text, bool schedule, std::string_view failed,
                                                    const Promise& promise) {
    auto payload = read_toast_payload(text, schedule);
    if (!payload.ok()) {
      const auto& failure = payload.error();
      // Refusals of the module's own, such as "id is required", go out bare. Only failures marked
      // as the platform's carry the prefix of the calling method.
      promise.reject(unspecified(), failure.platform ? std::string(failed) + failure.message : failure.message);
      return std::nullopt;
    }
    std::string xml = buildToastXml(payload->id, payload->title, payload->body,
                                    payload->actions ? &*payload->actions : nullptr);
    if (auto loaded = load_toast_document(xml); !loaded.ok()) {
      promise.reject(unspecified(), std::string(failed) + loaded.error().message);
      return std::nullopt;
    }
    // The XML was built from the payload above, so the payload may be moved only now.
    return PreparedToast{std::move(payload).value(), std::move(xml)};
  }

  std::shared_ptr<modules::EventEmitter> context_;
  PushNotificationOptions options_;
};

// Nothing reads this object; it exists for what its construction at program start does. The
// factory passes no options, so the module made through it uses the application's notifier and the
// system clock.
[[maybe_unused]] const modules::AttributedModule kRegistration(std::string(kPushNotificationModuleName),
                                                               [](const modules::ModuleContext& context) {
                                                                 return make_push_notification_module(context);
                                                               });

}  // namespace

// Covers the five characters that XML predefines, quotes included, because the result is used in
// attribute values as well as in element text. The input is read once, so text that already holds
// "&amp;" comes out as "&amp;amp;" and reads back as it was.
std::string escapeXml(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 5);
  for (char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&apos;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Empty title and body give no element at all. The argument texts are themselves written as
// "key=value&key=value", so their separators stand here already escaped, and id and action id are
// escaped for XML only: an "&" inside an id is a plain "&" again once the XML is read.
std::string buildToastXml(std::string_view id, std::string_view title, std::string_view body, const Json* actions) {
  std::string xml = "<toast launch=\"action=press&amp;id=";
  xml += escapeXml(id);
  xml += "\"><visual><binding template=\"ToastGeneric\">";
  if (!title.empty()) xml += "<text>" + escapeXml(title) + "</text>";
  if (!body.empty()) xml += "<text>" + escapeXml(body) + "</text>";
  xml += "</binding></visual>";
  if (actions != nullptr && actions->is_array() && !actions->empty()) {
    xml += "<actions>";
    for (const auto& action : *actions) {
      if (!action.is_object()) continue;
      auto action_id = action.find("id");
      auto action_title = action.find("title");
      // Entries that are incomplete are skipped without an error. If that leaves none, an empty
      // "actions" element remains. Leaving out empty ids also means that a button's arguments end
      // in a non-empty action id.
      if (action_id == action.end() || action_title == action.end() || !action_id->is_string() ||
          !action_title->is_string() || action_id->get_ref<const std::string&>().empty() ||
          action_title->get_ref<const std::string&>().empty()) {
        continue;
      }
      xml += "<action content=\"" + escapeXml(action_title->get_ref<const std::string&>());
      xml += "\" arguments=\"action=action_press&amp;id=" + escapeXml(id);
      xml += "&amp;actionId=" + escapeXml(action_id->get_ref<const std::string&>());
      xml += "\" activationType=\"foreground\"/>";
    }
    xml += "</actions>";
  }
  xml += "</toast>";
  return xml;
}

// The order of the checks decides which message a payload with several mistakes gets: the id
// first, then the trigger when scheduling, then title and body. The trigger is not looked at for a
// toast shown at once.
Result<ToastPayload, PayloadFailure> read_toast_payload(std::string_view text, bool schedule) {
  auto read = json::parse_json_document(text);
  if (!read.ok() || !read->is_object()) return PayloadFailure{std::string(kInvalidPayload), false};
  const Json object = std::move(read).value();
  ToastPayload payload;
  VX_ASSIGN_OR_RETURN(payload.id, string_member(object, "id"));
  if (payload.id.empty()) return PayloadFailure{std::string(kIdRequired), false};
  if (schedule) {
    auto trigger = object.find("trigger");
    if (trigger == object.end() || !trigger->is_object()) return PayloadFailure{"member \"trigger\" is not an object", true};
    VX_ASSIGN_OR_RETURN(const std::string type, string_member(*trigger, "type"));
    if (type != "timestamp") return PayloadFailure{std::string(kInvalidTriggerType), false};
    VX_ASSIGN_OR_RETURN(payload.timestamp_ms, number_member(*trigger, "timestampMs"));
    // Written as a negated comparison so that a NaN would be refused too. It also keeps zero and
    // negative times away from the cast in schedule_delivery_ms.
    if (!(payload.timestamp_ms > 0)) return PayloadFailure{std::string(kInvalidTriggerTimestamp), false};
  }
  VX_ASSIGN_OR_RETURN(payload.title, string_member(object, "title"));
  VX_ASSIGN_OR_RETURN(payload.body, string_member(object, "body"));
  // "actions" of another kind is ignored, unlike a title or body of another kind, which is an
  // error.
  if (auto actions = object.find("actions"); actions != object.end() && actions->is_array()) payload.actions = *actions;
  if (!schedule) {
    // Kept as text whatever its kind, so a "data" of 5 is stored as "5". press_event decides later
    // that only an object yields members. A scheduled toast has no press handler here, so its data
    // isn't read.
    if (auto data = object.find("data"); data != object.end()) payload.data = data->dump();
  }
  return payload;
}

std::int64_t schedule_delivery_ms(double timestamp_ms, std::int64_t now_ms) {
  // Beyond the 64-bit range the cut value is the largest one; the caller
  // refuses what the platform's time cannot hold.
  const double cut = std::trunc(timestamp_ms);
  // The comparison comes before the cast because converting a double outside the 64-bit range is
  // undefined. The limit of 9.2e18 lies a little below the largest value, about 9.22e18.
  const std::int64_t due = cut >= 9.2e18 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(cut);
  // A time not after now is moved to one second from now. With now at 1700000000000, a due time of
  // 1600000000000 or of exactly now gives 1700000001000.
  return due > now_ms ? due : now_ms + 1000;
}

std::optional<std::string> toast_activation_arguments(const std::string& xml, std::optional<std::size_t> button) {
  // The deleter frees the document on each of the returns below. The strings handed back are
  // copies, so they don't depend on it.
  std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> document(
      xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "toast.xml", "UTF-8",
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
      xmlFreeDoc);
  if (!document) return std::nullopt;
  auto attribute = [](xmlNodePtr node, const char* name) -> std::optional<std::string> {
    // xmlGetProp returns a newly allocated copy with the entities resolved, which the caller must
    // free with xmlFree. A missing attribute gives null.
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    if (value == nullptr) return std::nullopt;
    std::string text(reinterpret_cast<const char*>(value));
    xmlFree(value);
    return text;
  };
  xmlNodePtr root = xmlDocGetRootElement(document.get());
  if (root == nullptr) return std::nullopt;
  if (!button) return attribute(root, "launch");
  // Counted over element children only, so white space between buttons doesn't shift the numbers.
  // Since buildToastXml leaves out incomplete actions, button 0 is the first one written, not
  // necessarily the first of the payload.
  std::size_t index = 0;
  for (xmlNodePtr child = root->children; child != nullptr; child = child->next) {
    if (child->type != XML_ELEMENT_NODE || xmlStrcmp(child->name, reinterpret_cast<const xmlChar*>("actions")) != 0) continue;
    for (xmlNodePtr action = child->children; action != nullptr; action = action->next) {
      if (action->type != XML_ELEMENT_NODE) continue;
      if (index++ == *button) return attribute(action, "arguments");
    }
  }
  return std::nullopt;
}

std::int64_t platform_time_of(std::int64_t ms) { return (ms + kEpochDifferenceMs) * 10000; }

std::optional<Json> press_event(const ToastActivationState& state, const std::string& arguments,
                                std::int64_t pressed_at_ms) {
  // Without an emitter there is nobody to send the event to, so none is built. The handler in show
  // relies on this before it uses the context.
  if (!state.context) return std::nullopt;
  // Only a button's own arguments carry an action: the text after the
  // prefix that holds this toast's id, so an id holding "&actionId=" cannot
  // pass for a button.
  // The id as it comes back out of an XML attribute: line ends and tabs
  // are read as spaces there.
  std::string attribute_id;
  for (std::size_t i = 0; i < state.id.size(); ++i) {
    const char c = state.id[i];
    // XML reads "\r\n" as one line end, so the "\r" is dropped and the "\n" after it becomes the
    // space. The id "l1\r\nl2\tx" is compared as "l1 l2 x"; without this its buttons would count
    // as presses of the toast body.
    if (c == '\r' && i + 1 < state.id.size() && state.id[i + 1] == '\n') continue;
    attribute_id += (c == '\r' || c == '\n' || c == '\t') ? ' ' : c;
  }
  const std::string button_prefix = "action=action_press&id=" + attribute_id + "&actionId=";
  std::string action_id;
  std::string source = "press";
  if (arguments.starts_with(button_prefix)) {
    // Takes the whole rest, so an action id such as "a&b" is kept complete.
    action_id = arguments.substr(button_prefix.size());
    source = "action_press";
  }
  Json data = Json::object();
  if (!state.data.empty()) {
    // The text the payload's reader wrote of its "data", read back by the
    // same reader.
    auto parsed = json::parse_json_document(state.data);
    if (parsed.ok() && parsed->is_object()) {
      // Each value is passed on as JSON text, strings with their quotes: {"route":"home","n":1}
      // becomes "\"home\"" and "1". Data that is absent or no object leaves an empty object, so
      // the event has its "data" member in either case.
      for (const auto& [name, value] : parsed->items()) data[name] = value.dump();
    }
  }
  Json event = Json::object();
  // The id as the caller gave it, not the form with spaces used for the comparison above.
  event["id"] = state.id;
  event["actionId"] = action_id.empty() ? Json(nullptr) : Json(action_id);
  event["data"] = std::move(data);
  event["source"] = source;
  event["pressedAt"] = pressed_at_ms;
  return event;
}

modules::ModuleDefinition make_push_notification_module(const modules::ModuleContext& context,
                                                        PushNotificationOptions options) {
  // The handlers below capture this pointer by value, so the module lives as long as any copy of
  // them. "getPermissionStatus" and "requestPermission" share one handler body: asking does not
  // prompt, it only reads the setting.
  auto module = std::make_shared<PushNotificationModule>(context.events, std::move(options));
  modules::ModuleDefinition definition;
  definition.name = std::string(kPushNotificationModuleName);
  definition.methods = {
      Method::fire("addListener", std::nullopt, [](const Arguments&) {}),
      Method::fire("removeListeners", std::nullopt, [](const Arguments&) {}),
      Method::promise("getPermissionStatus", std::nullopt,
                      [module](const Arguments&, Promise promise) { module->checkPermission(std::move(promise)); }),
      Method::promise("requestPermission", std::nullopt,
                      [module](const Arguments&, Promise promise) { module->checkPermission(std::move(promise)); }),
      Method::promise("createChannel", std::nullopt,
                      [](const Arguments&, Promise promise) { promise.resolve(nullptr); }),
      Method::promise("display", std::nullopt,
                      [module](const Arguments& arguments, Promise promise) {
                        module->display(arguments.text_or_empty(0), std::move(promise));
                      }),
      Method::promise("schedule", std::nullopt,
                      [module](const Arguments& arguments, Promise promise) {
                        module->schedule(arguments.text_or_empty(0), std::move(promise));
                      }),
      Method::promise("cancel", std::nullopt,
                      [module](const Arguments& arguments, Promise promise) {
                        module->cancel(arguments.text_or_empty(0), std::move(promise));
                      }),
      Method::promise("cancelAll", std::nullopt,
                      [module](const Arguments&, Promise promise) { module->cancelAll(std::move(promise)); }),
      Method::promise("getInitialPressEvent", std::nullopt,
                      [](const Arguments&, Promise promise) {
                        std::string pending;
                        {
                          // Taking the text and emptying the store happen under one lock, so two
                          // callers can't both receive it. The inner block ends the lock before
                          // the promise is resolved, which keeps the resolve callback from running
                          // with the mutex held.
                          std::lock_guard lock(initial_press_mutex);
                          pending.swap(initial_press_event);
                        }
                        if (pending.empty()) return (void)promise.resolve(nullptr);
                        promise.resolve(pending);
                      }),
  };
  return definition;
}

modules::PackageProvider makePushNotificationPackageProvider() { return modules::attributed_modules_provider(); }

}  // namespace vx::device
