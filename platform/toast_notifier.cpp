#include "platform/toast_notifier.h"

#include <gio/gio.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/json_reader.h"
#include "platform/paths.h"

namespace vx::platform {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kStateFile = "toasts.json";
constexpr std::string_view kSettingsFile = "settings.json";
// The setting stands in for the system's and is written by whoever manages
// the machine, not by the program: a file past this holds no setting.
constexpr std::size_t kMaxSettingsBytes = 64u << 10;

Json record_json(const ToastRecord& toast) {
  Json out{{"group", toast.group}, {"tag", toast.tag}, {"xml", toast.xml}};
  if (toast.delivery_time != 0) out["deliveryTime"] = toast.delivery_time;
  return out;
}

Result<std::vector<ToastRecord>> records_of(const Json& list) {
  std::vector<ToastRecord> out;
  if (list.is_null()) return out;
  if (!list.is_array()) return make_error("toast_state_unreadable", "toast list is not an array");
  for (const auto& element : list) {
    if (!element.is_object() || !element.value("group", Json()).is_string() || !element.value("tag", Json()).is_string() ||
        !element.value("xml", Json()).is_string()) {
      return make_error("toast_state_unreadable", "toast entry is malformed");
    }
    ToastRecord toast{element["group"], element["tag"], element["xml"], 0};
    if (element.contains("deliveryTime")) {
      if (!element["deliveryTime"].is_number_integer()) return make_error("toast_state_unreadable", "bad delivery time");
      toast.delivery_time = element["deliveryTime"].get<std::int64_t>();
    }
    out.push_back(std::move(toast));
  }
  return out;
}

// What the notification service is shown of a toast's XML.
struct ToastContent {
  std::string launch;
  std::vector<std::string> texts;
  std::vector<std::pair<std::string, std::string>> buttons;  // arguments, label
};

std::string attribute_of(xmlNodePtr node, const char* name) {
  xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  if (value == nullptr) return {};
  std::string text(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return text;
}

bool named(xmlNodePtr node, const char* name) {
  return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

void collect(xmlNodePtr node, ToastContent& content) {
  for (; node != nullptr; node = node->next) {
    if (named(node, "text")) {
      xmlChar* text = xmlNodeGetContent(node);
      content.texts.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
      xmlFree(text);
    } else if (named(node, "action")) {
      content.buttons.emplace_back(attribute_of(node, "arguments"), attribute_of(node, "content"));
    } else if (node->type == XML_ELEMENT_NODE) {
      collect(node->children, content);
    }
  }
}

Result<ToastContent> read_toast_content(const std::string& xml) {
  xmlDocPtr document = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "toast.xml", "UTF-8",
                                     XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (document == nullptr) return make_error("toast_xml", "the toast XML does not load");
  ToastContent content;
  xmlNodePtr root = xmlDocGetRootElement(document);
  if (root != nullptr) {
    content.launch = attribute_of(root, "launch");
    collect(root->children, content);
  }
  xmlFreeDoc(document);
  return content;
}

constexpr int kCallTimeoutMs = 5000;
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// The key the service sends when the toast itself is pressed.
constexpr std::string_view kDefaultKey = "default";

std::string message_of(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown bus error";
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace

// The connection to the notification service and the thread "toast-bus"
// whose main context receives its ActionInvoked signals.
class ToastNotifier::Bus {
 public:
  using OnAction = std::function<void(std::uint32_t id, const std::string& key)>;

  static std::unique_ptr<Bus> connect(const std::string& address, OnAction on_action) {
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection == nullptr) {
      g_clear_error(&error);
      return nullptr;
    }
    GVariant* owned = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kService),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                  nullptr, &error);
    gboolean has_owner = FALSE;
    if (owned != nullptr) {
      g_variant_get(owned, "(b)", &has_owner);
      g_variant_unref(owned);
    }
    g_clear_error(&error);
    if (!has_owner) {
      g_object_unref(connection);
      return nullptr;
    }
    return std::unique_ptr<Bus>(new Bus(connection, std::move(on_action)));
  }

  ~Bus() {
    g_dbus_connection_signal_unsubscribe(connection_, subscription_);
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    g_object_unref(connection_);
  }

  Result<std::uint32_t> notify(std::uint32_t replaces, const ToastContent& content) {
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&actions, "s", std::string(kDefaultKey).c_str());
    g_variant_builder_add(&actions, "s", "");
    for (const auto& [arguments, label] : content.buttons) {
      g_variant_builder_add(&actions, "s", arguments.c_str());
      g_variant_builder_add(&actions, "s", label.c_str());
    }
    const std::string summary = content.texts.empty() ? std::string() : content.texts[0];
    const std::string body = content.texts.size() > 1 ? content.texts[1] : std::string();
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, kService, kPath, kService, "Notify",
        g_variant_new("(susssasa{sv}i)", "Vantorix", replaces, "", summary.c_str(), body.c_str(), &actions, nullptr, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
    if (reply == nullptr) return make_error("notify_failed", message_of(error));
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    return static_cast<std::uint32_t>(id);
  }

  void close(std::uint32_t id) {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(connection_, kService, kPath, kService, "CloseNotification", g_variant_new("(u)", id),
                                    nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
    if (reply != nullptr) g_variant_unref(reply);
    // A toast the service no longer knows is gone all the same.
    g_clear_error(&error);
  }

 private:
  Bus(GDBusConnection* connection, OnAction on_action)
      : connection_(connection),
        on_action_(std::move(on_action)),
        context_(g_main_context_new()),
        loop_(g_main_loop_new(context_, FALSE)) {
    g_main_context_push_thread_default(context_);
    subscription_ = g_dbus_connection_signal_subscribe(connection_, nullptr, kService, "ActionInvoked", kPath, nullptr,
                                                       G_DBUS_SIGNAL_FLAGS_NONE, &Bus::signal, this, nullptr);
    g_main_context_pop_thread_default(context_);
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "toast-bus");
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }

  static void signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                     gpointer self) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
    guint32 id = 0;
    const gchar* key = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &key);
    static_cast<Bus*>(self)->on_action_(id, key != nullptr ? key : "");
  }

  GDBusConnection* connection_;
  OnAction on_action_;
  GMainContext* context_;
  GMainLoop* loop_;
  guint subscription_ = 0;
  std::thread thread_;
};

ToastNotifier::ToastNotifier(std::filesystem::path folder, const std::string& bus_address) : folder_(std::move(folder)) {
  if (!bus_address.empty()) {
    bus_ = Bus::connect(bus_address, [this](std::uint32_t id, const std::string& key) { on_action(id, key); });
  }
}

ToastNotifier::~ToastNotifier() = default;

void ToastNotifier::on_action(std::uint32_t id, const std::string& key) {
  std::pair<std::string, std::string> toast;
  std::string arguments;
  {
    std::lock_guard lock(mutex_);
    auto found = std::find_if(bus_toasts_.begin(), bus_toasts_.end(), [id](const auto& e) { return e.second.id == id; });
    if (found == bus_toasts_.end()) return;
    toast = found->first;
    arguments = key == kDefaultKey ? found->second.launch : key;
  }
  activate(toast.first, toast.second, arguments);
}

void ToastNotifier::close_on_bus(const std::string& group, const std::string& tag) {
  // Called under the lock.
  auto found = bus_toasts_.find({group, tag});
  if (found == bus_toasts_.end()) return;
  bus_->close(found->second.id);
  bus_toasts_.erase(found);
}

Result<std::shared_ptr<ToastNotifier>> ToastNotifier::for_application() {
  auto base = local_app_data_dir();
  if (!base.ok()) return base.error();
  // One notifier per folder in the process, so handlers of shown toasts stay
  // reachable whichever module instance asks.
  static std::mutex mutex;
  static std::map<std::filesystem::path, std::weak_ptr<ToastNotifier>> notifiers;
  const auto folder = *base / "Notifications";
  std::lock_guard lock(mutex);
  if (auto existing = notifiers[folder].lock()) return existing;
  const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  auto made = std::make_shared<ToastNotifier>(folder, session != nullptr ? session : "");
  notifiers[folder] = made;
  return made;
}

Result<int> ToastNotifier::setting() const {
  const auto path = folder_ / kSettingsFile;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return 0;
  auto text = read_file(path, kMaxSettingsBytes);
  if (!text.ok()) return text.error();
  auto read = json::parse_json_document(*text);
  const Json json = read.ok() ? std::move(read).value() : Json();
  if (!json.is_object() || !json.value("setting", Json(0)).is_number_integer()) {
    return make_error("toast_setting_unreadable", "notification settings are malformed");
  }
  return json.value("setting", 0);
}

Result<ToastNotifier::State> ToastNotifier::load() const {
  const auto path = folder_ / kStateFile;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return State{};
  auto text = read_file(path);
  if (!text.ok()) return text.error();
  auto read = json::parse_json_document(*text);
  if (!read.ok() || !read->is_object()) return make_error("toast_state_unreadable", "toast state is not an object");
  const Json json = std::move(read).value();
  State state;
  VX_ASSIGN_OR_RETURN(state.shown, records_of(json.value("shown", Json())));
  VX_ASSIGN_OR_RETURN(state.scheduled, records_of(json.value("scheduled", Json())));
  return state;
}

Status ToastNotifier::store(const State& state) const {
  Json json{{"shown", Json::array()}, {"scheduled", Json::array()}};
  for (const auto& toast : state.shown) json["shown"].push_back(record_json(toast));
  for (const auto& toast : state.scheduled) json["scheduled"].push_back(record_json(toast));
  AtomicWriteOptions options;
  options.mode = 0600;
  options.create_parents = true;
  return write_file_atomic(folder_ / kStateFile, json.dump(), options);
}

Status ToastNotifier::show(const ToastRecord& toast, ActivationHandler on_activated) {
  std::lock_guard lock(mutex_);
  VX_ASSIGN_OR_RETURN(auto state, load());
  std::erase_if(state.shown, [&](const ToastRecord& t) { return t.group == toast.group && t.tag == toast.tag; });
  state.shown.push_back(ToastRecord{toast.group, toast.tag, toast.xml, 0});
  if (bus_) {
    VX_ASSIGN_OR_RETURN(auto content, read_toast_content(toast.xml));
    auto& shown = bus_toasts_[{toast.group, toast.tag}];
    auto id = bus_->notify(shown.id, content);
    if (!id.ok()) {
      if (shown.id == 0) bus_toasts_.erase({toast.group, toast.tag});
      return id.error();
    }
    shown = BusToast{*id, content.launch};
  }
  VX_TRY(store(state));
  handlers_[{toast.group, toast.tag}] = std::move(on_activated);
  return ok_status();
}

Status ToastNotifier::add_to_schedule(const ToastRecord& toast) {
  std::lock_guard lock(mutex_);
  VX_ASSIGN_OR_RETURN(auto state, load());
  state.scheduled.push_back(toast);
  return store(state);
}

Result<std::vector<ToastRecord>> ToastNotifier::scheduled() const {
  std::lock_guard lock(mutex_);
  VX_ASSIGN_OR_RETURN(auto state, load());
  return state.scheduled;
}

Result<std::vector<ToastRecord>> ToastNotifier::history() const {
  std::lock_guard lock(mutex_);
  VX_ASSIGN_OR_RETURN(auto state, load());
  return state.shown;
}

Status ToastNotifier::remove_from_schedule(const std::string& group, const std::string& tag) {
  std::lock_guard lock(mutex_);
  VX_ASSIGN_OR_RETURN(auto state, load());
  std::erase_if(state.scheduled, [&](const ToastRecord& t) { return t.group == group && t.tag == tag; });
  return store(state);
}

Status ToastNotifier::remove_from_history(const std::string& group, const std::string& tag) {
  std::lock_guard lock(mutex_);
  VX_ASSIGN_OR_RETURN(auto state, load());
  std::erase_if(state.shown, [&](const ToastRecord& t) { return t.group == group && t.tag == tag; });
  handlers_.erase({group, tag});
  if (bus_) close_on_bus(group, tag);
  return store(state);
}

Status ToastNotifier::remove_group_from_history(const std::string& group) {
  std::lock_guard lock(mutex_);
  VX_ASSIGN_OR_RETURN(auto state, load());
  std::erase_if(state.shown, [&](const ToastRecord& t) { return t.group == group; });
  std::erase_if(handlers_, [&](const auto& entry) { return entry.first.first == group; });
  if (bus_) {
    std::vector<std::string> tags;
    for (const auto& [key, shown] : bus_toasts_) {
      if (key.first == group) tags.push_back(key.second);
    }
    for (const auto& tag : tags) close_on_bus(group, tag);
  }
  return store(state);
}

bool ToastNotifier::activate(const std::string& group, const std::string& tag, const std::string& arguments) {
  ActivationHandler handler;
  {
    std::lock_guard lock(mutex_);
    auto found = handlers_.find({group, tag});
    if (found == handlers_.end()) return false;
    handler = found->second;
  }
  if (handler) handler(arguments);
  return true;
}

}  // namespace vx::platform
