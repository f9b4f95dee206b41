/*
 * Checks the module from the outside, by calling the handlers of its definition, and the XML, time
 * and press helpers directly. A fixture puts a real notifier on a temporary folder, fixes the
 * clock and can make the notifier source fail or throw, while a recording emitter collects the
 * press events. Handlers settle their promise through a callback that fills an outcome for the
 * test to inspect. The last test replaces the folder-only notifier with one connected to a fake
 * notification bus.
 */
#include "views/device/push_notification/push_notification_module.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "platform/process.h"
#include "testing/peers/peers.h"
#include "views/device/testing/fake_bus.h"

namespace vx::device {
namespace {

using modules::Json;

// Guards its list with a mutex because a press coming over the bus may be emitted on another
// thread than the test's. Tests that press through the notifier's activate read the list directly,
// as they rely on the event being there when activate returns.
struct RecordingEmitter : modules::EventEmitter {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::pair<std::string, Json>> events;
  void emit(std::string_view event, Json payload) override {
    std::lock_guard lock(mutex);
    // Stored before the waiters are woken and under the same lock, so a woken waiter finds the new
    // count.
    events.emplace_back(std::string(event), std::move(payload));
    arrived.notify_all();
  }
  // The events once there are `count` of them (fewer after ten seconds).
  std::vector<std::pair<std::string, Json>> wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    arrived.wait_for(lock, std::chrono::seconds(120), [&] { return events.size() >= count; });
    // Returned as a copy made under the lock, so an event that arrives afterwards can't change the
    // list while the test reads it. On a timeout the list may be short, which is why the caller
    // checks its size.
    return events;
  }
};

// A call's outcome: the value, or the rejection's code and message.
struct Outcome {
  // Needed beside the value, because a null result and a callback that never ran would otherwise
  // look the same: the value starts out as a null success.
  bool settled = false;
  Result<Json> value = Json();
};

// The notifier and clock given to the module read the members below at each call. A test can
// therefore change the time, or switch on a failure, after the module has been built.
class PushNotificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    notifier_ = std::make_shared<platform::ToastNotifier>(folder_.path() / "Notifications");
    PushNotificationOptions options;
    options.notifier = [this]() -> Result<std::shared_ptr<platform::ToastNotifier>> {
      // A throw is looked at before a failure, so a case that sets both would see the throw. The
      // int thrown next is no std::exception and reaches the catch-all branch, which has only its
      // fixed message to give.
      if (notifier_throws_ == Throws::kStandard) throw std::runtime_error("notifier broke");
      if (notifier_throws_ == Throws::kOther) throw 7;
      if (notifier_failure_) return make_error("notifier_failed", "no notifier today");
      return notifier_;
    };
    options.now_ms = [this] { return now_ms_; };
    module_ = make_push_notification_module(modules::ModuleContext{emitter_}, std::move(options));
  }

  // For methods expected to settle before they return. The local promise keeps a share while the
  // handler runs, so one left unsettled isn't rejected as abandoned in the meantime and is
  // reported by the check at the end.
  Outcome call(std::string_view method, Json arguments = Json::array()) {
    const auto* found = module_.find(method);
    EXPECT_NE(found, nullptr) << method;
    // Shared with the callback, so there is still storage to write to if the promise settles or is
    // released only when this function's locals are destroyed.
    auto outcome = std::make_shared<Outcome>();
    modules::Promise promise([outcome](Result<Json> value) {
      outcome->settled = true;
      outcome->value = std::move(value);
    });
    std::get<modules::PromiseHandler>(found->handler)(modules::Arguments(std::move(arguments), {}), promise);
    EXPECT_TRUE(outcome->settled) << method << " settles before it returns";
    return *outcome;
  }

  // A call whose promise the handler holds alone: one it leaves unsettled
  // is released when it returns, as the host releases it.
  Outcome call_released(std::string_view method, Json arguments = Json::array()) {
    auto outcome = std::make_shared<Outcome>();
    modules::Promise promise([outcome](Result<Json> value) {
      outcome->settled = true;
      outcome->value = std::move(value);
    });
    // The promise is moved in and no copy stays behind. That matters for the failure paths of
    // "cancel" and "cancelAll", whose rejection comes only when the last holder lets go.
    std::get<modules::PromiseHandler>(module_.find(method)->handler)(modules::Arguments(std::move(arguments), {}),
                                                                     std::move(promise));
    return *outcome;
  }

  void set_setting(const std::string& text) {
    // An output stream creates no directories, and the notifier may not have made its folder yet.
    // The stream on the next line is a temporary, so the text is flushed and closed before the
    // following call reads it.
    std::filesystem::create_directories(notifier_->folder());
    std::ofstream(notifier_->folder() / "settings.json") << text;
  }

  // Declared first and so destroyed last, after the notifier that works in it. The module comes
  // last in the list and goes first, as its functions hold a pointer to this fixture.
  vx::testing::TempDir folder_{"vx-toasts"};
  std::shared_ptr<platform::ToastNotifier> notifier_;
  std::shared_ptr<RecordingEmitter> emitter_ = std::make_shared<RecordingEmitter>();
  bool notifier_failure_ = false;
  enum class Throws { kNothing, kStandard, kOther } notifier_throws_ = Throws::kNothing;
  std::int64_t now_ms_ = 1'700'000'000'000;
  modules::ModuleDefinition module_;
};

// Compares the built text character by character and then has two independent XML readers confirm
// it, so an escaping mistake repeated in the expected strings would still be noticed.
TEST(ToastXmlTest, PiecesInTheirOrderWithEveryTextEscaped) {
  struct Case {
    const char* id;
    const char* title;
    const char* body;
    Json actions;
    std::string expected;
  };
  const std::string head = "<toast launch=\"action=press&amp;id=";
  const std::string binding = "\"><visual><binding template=\"ToastGeneric\">";
  const std::string tail = "</binding></visual>";
  // The fifth case holds one entry for each way an action can be unusable: no title, no id, not an
  // object, an empty id. All are dropped and the empty "actions" element stays. The third case
  // shows the difference to an empty array, which gives no element at all.
  const Case cases[] = {
      {"a&b", "Hi", "", nullptr, head + "a&amp;b" + binding + "<text>Hi</text>" + tail + "</toast>"},
      {"x", "", "", nullptr, head + "x" + binding + tail + "</toast>"},
      {"x", "", "only body", Json::array(), head + "x" + binding + "<text>only body</text>" + tail + "</toast>"},
      {"q\"'<>", "T<&>", "B\"'", nullptr,
       head + "q&quot;&apos;&lt;&gt;" + binding + "<text>T&lt;&amp;&gt;</text><text>B&quot;&apos;</text>" + tail +
           "</toast>"},
      {"x", "t", "", Json::array({{{"id", "later"}}, {{"title", "No id"}}, 5, {{"id", ""}, {"title", "Empty"}}}),
       head + "x" + binding + "<text>t</text>" + tail + "<actions></actions></toast>"},
      {"n&1", "t", "", Json::array({{{"id", "later"}, {"title", "Later"}}, {{"id", "o&k"}, {"title", "\"OK\""}}}),
       head + "n&amp;1" + binding + "<text>t</text>" + tail +
           "<actions><action content=\"Later\" arguments=\"action=action_press&amp;id=n&amp;1&amp;actionId=later\" "
           "activationType=\"foreground\"/><action content=\"&quot;OK&quot;\" "
           "arguments=\"action=action_press&amp;id=n&amp;1&amp;actionId=o&amp;k\" activationType=\"foreground\"/>"
           "</actions></toast>"},
  };
  vx::testing::TempDir folder("vx-toast-xml");
  std::vector<std::string> files;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // A null in the table stands for "no actions" and is passed as a null pointer; the empty array
    // goes through as an array. The two take different conditions in the builder and must give the
    // same result.
    const std::string xml = buildToastXml(c.id, c.title, c.body, c.actions.is_null() ? nullptr : &c.actions);
    EXPECT_EQ(xml, c.expected);
    // One file per case and in the same order, so the position in the list is the case number. The
    // reader below picks index 5, the case with two buttons.
    files.push_back((folder.path() / ("toast-" + std::to_string(i) + ".xml")).string());
    std::ofstream(files.back()) << xml;
  }
  // Outside readers: xmllint takes every document, python's reader finds the
  // launch arguments and the texts unescaped.
  platform::ProcessSpec lint{.program = vx::testing::find_program("xmllint"), .capture_output = true};
  // Keeps xmllint from printing the documents, so what it writes is only complaints. A single call
  // checks all the files, and one malformed document is enough for a non-zero exit code.
  lint.arguments = {"--noout"};
  lint.arguments.insert(lint.arguments.end(), files.begin(), files.end());
  auto linted = platform::run_process(lint, std::chrono::seconds(120));
  ASSERT_TRUE(linted.ok());
  EXPECT_EQ(linted->exit_code, 0) << linted->standard_error;
  platform::ProcessSpec python{.program = "/usr/bin/python3",
                               .arguments = {"-c",
                                             "import sys, xml.etree.ElementTree as E\n"
                                             "r = E.parse(sys.argv[1]).getroot()\n"
                                             "print(r.get('launch'), [t.text for t in r.iter('text')],"
                                             " [a.get('arguments') for a in r.iter('action')])",
                                             files[5]},
                               .capture_output = true};
  auto read = platform::run_process(python, std::chrono::seconds(120));
  ASSERT_TRUE(read.ok());
  // The ampersands are plain again here: "n&amp;amp;1" would have shown up as "n&amp;1". The title
  // "t" is the only text, since the case has an empty body.
  EXPECT_EQ(read->standard_output,
            "action=press&id=n&1 ['t'] ['action=action_press&id=n&1&actionId=later', "
            "'action=action_press&id=n&1&actionId=o&k']\n")
      << read->standard_error;
}

// Besides the wording, this pins which refusals carry the prefix: a member of the wrong kind does,
// a missing id or a bad trigger doesn't.
TEST_F(PushNotificationTest, PayloadRefusalsCarryTheirMessages) {
  struct Case {
    const char* method;
    Json argument;
    std::string message;
  };
  // The arguments are JSON strings that hold a payload as text, so "[]" is a string of two
  // characters and not an array. The bare 42 is no text at all and is refused like text that
  // doesn't parse. The time 1e300 passes the test for being positive and fails only at the range
  // check, hence its prefix.
  const Case cases[] = {
      {"display", "{}", "id is required"},
      {"display", "{\"id\":\"\"}", "id is required"},
      {"display", "[]", "Invalid payload JSON"},
      {"display", "not json", "Invalid payload JSON"},
      {"display", 42, "Invalid payload JSON"},
      // The one JSON reader's rules: a byte-order mark is no white space, and
      // nesting past its depth is refused.
      {"display", "\xEF\xBB\xBF{\"id\":\"a\"}", "Invalid payload JSON"},
      {"display", "{\"id\":\"a\",\"x\":" + std::string(1100, '[') + std::string(1100, ']') + "}",
       "Invalid payload JSON"},
      {"display", "{\"id\":5}", "Failed to display toast: member \"id\" is not a string"},
      {"display", "{\"id\":\"a\",\"title\":true}", "Failed to display toast: member \"title\" is not a string"},
      {"schedule", "{\"id\":\"a\"}", "Failed to schedule toast: member \"trigger\" is not an object"},
      {"schedule", "{\"id\":\"a\",\"trigger\":{}}", "invalid trigger type"},
      {"schedule", "{\"id\":\"a\",\"trigger\":{\"type\":\"interval\"}}", "invalid trigger type"},
      {"schedule", "{\"id\":\"a\",\"trigger\":{\"type\":\"timestamp\"}}", "invalid trigger timestamp"},
      {"schedule", "{\"id\":\"a\",\"trigger\":{\"type\":\"timestamp\",\"timestampMs\":0}}", "invalid trigger timestamp"},
      {"schedule", "{\"id\":\"a\",\"trigger\":{\"type\":\"timestamp\",\"timestampMs\":-5}}", "invalid trigger timestamp"},
      {"schedule", "{\"id\":\"a\",\"trigger\":{\"type\":\"timestamp\",\"timestampMs\":1e300}}",
       "Failed to schedule toast: the delivery time is out of range"},
  };
  for (const auto& c : cases) {
    auto outcome = call(c.method, Json::array({c.argument}));
    ASSERT_FALSE(outcome.value.ok()) << c.argument.dump();
    EXPECT_EQ(outcome.value.error().code, "EUNSPECIFIED");
    EXPECT_EQ(outcome.value.error().message, c.message) << c.argument.dump();
  }
  // Nothing may be left behind by a refused call. The checks run before the notifier is asked to
  // show or store anything.
  EXPECT_TRUE(notifier_->history()->empty());
  EXPECT_TRUE(notifier_->scheduled()->empty());
}

TEST_F(PushNotificationTest, PressesReachTheBundleWithTheirSourceAndData) {
  // The id imitates the tail of a button's arguments. If presses were told apart by searching for
  // "&actionId=", a press on the toast itself would be taken for a button named "forged".
  const Json payload = {{"id", "n&actionId=forged"},
                        {"title", "Title"},
                        {"actions", Json::array({{{"id", "later"}, {"title", "Later"}}})},
                        {"data", {{"route", "home"}, {"n", 1}, {"deep", {{"a", Json::array({1, 2})}}}}}};
  ASSERT_TRUE(call("display", Json::array({payload.dump()})).value.ok());
  auto shown = notifier_->history();
  ASSERT_TRUE(shown.ok());
  ASSERT_EQ(shown->size(), 1u);
  EXPECT_EQ((*shown)[0].group, "PushNotification");
  EXPECT_EQ((*shown)[0].tag, "n&actionId=forged");
  const std::string xml = (*shown)[0].xml;

  // Moved on after the toast was shown, so that the expected "pressedAt" can only come from a
  // clock read at the press.
  now_ms_ = 1'700'000'000'123;
  auto body = toast_activation_arguments(xml, std::nullopt);
  auto button = toast_activation_arguments(xml, 0);
  ASSERT_TRUE(body && button);
  EXPECT_EQ(*body, "action=press&id=n&actionId=forged");
  // Feeds back the argument text read from the stored XML, so building, escaping and reading are
  // tested together. The body is pressed before the button, and the events below are expected in
  // that order.
  ASSERT_TRUE(notifier_->activate("PushNotification", "n&actionId=forged", *body));
  ASSERT_TRUE(notifier_->activate("PushNotification", "n&actionId=forged", *button));
  // A tag that was never shown has no handler: the call says so, and the count of two events below
  // confirms that nothing was emitted.
  EXPECT_FALSE(notifier_->activate("PushNotification", "unknown", *body));

  ASSERT_EQ(emitter_->events.size(), 2u);
  // Every value is expected as JSON text: the string keeps its quotes, the number becomes "1" and
  // the nested object is written out whole.
  const Json data = {{"route", "\"home\""}, {"n", "1"}, {"deep", "{\"a\":[1,2]}"}};
  EXPECT_EQ(emitter_->events[0].first, "onPress");
  EXPECT_EQ(emitter_->events[0].second.dump(),
            Json({{"id", "n&actionId=forged"}, {"actionId", nullptr}, {"data", data}, {"source", "press"},
                  {"pressedAt", 1'700'000'000'123}})
                .dump())
      << "the id's own \"&actionId=\" is no button";
  EXPECT_EQ(emitter_->events[1].second["actionId"], "later");
  EXPECT_EQ(emitter_->events[1].second["source"], "action_press");
}

TEST(PressEventTest, DataThatIsNoObjectAndAMissingContext) {
  auto emitter = std::make_shared<RecordingEmitter>();
  struct Case {
    std::string data;
    Json expected;
  };
  // The first three hold a string, nothing and an array, none of which has members to pass on, so
  // the event gets an empty object and not a missing one. In the last, the quote inside the string
  // stays escaped, because the value is JSON text and not the plain string.
  for (const Case& c : {Case{"\"text\"", Json::object()}, Case{"", Json::object()}, Case{"[1]", Json::object()},
                        Case{"{\"s\":\"x\\\"y\",\"b\":false}", Json{{"s", "\"x\\\"y\""}, {"b", "false"}}}}) {
    auto event = press_event(ToastActivationState{emitter, "id", c.data}, "action=press&id=id", 5);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ((*event)["data"], c.expected) << c.data;
  }
  // A button press whose action id holds "&" keeps all of it.
  auto event = press_event(ToastActivationState{emitter, "id", ""}, "action=action_press&id=id&actionId=a&b", 5);
  EXPECT_EQ((*event)["actionId"], "a&b");
  // Arguments that would otherwise give an event, so only the missing emitter can be the reason
  // for none.
  EXPECT_FALSE(press_event(ToastActivationState{nullptr, "id", ""}, "action=press&id=id", 5).has_value());
  // An id with line ends or tabs: its buttons' arguments come out of the XML
  // with spaces in their place, and still name a button.
  const Json actions = Json::array({{{"id", "b"}, {"title", "B"}}});
  // The id is written into the attribute with its raw line end and tab. Reading it back gives "l1
  // l2 x", which no longer equals the id; the button is recognised only because press_event
  // converts its own id the same way. The event must still carry the original.
  const std::string xml = buildToastXml("l1\r\nl2\tx", "t", "", &actions);
  auto arguments = toast_activation_arguments(xml, 0);
  ASSERT_TRUE(arguments.has_value());
  event = press_event(ToastActivationState{emitter, "l1\r\nl2\tx", ""}, *arguments, 5);
  EXPECT_EQ((*event)["actionId"], "b") << *arguments;
  EXPECT_EQ((*event)["id"], "l1\r\nl2\tx");
}

TEST_F(PushNotificationTest, ScheduledToastsAreDueInWholeMillisecondsAndOutliveTheRun) {
  struct Case {
    double timestamp;
    std::int64_t delivery_ms;
  };
  // The fraction .9 is cut off and not rounded up. The other two times are not after the fixture's
  // clock of 1700000000000 and land one second later; the equal case shows that "due now" counts
  // as past.
  const Case cases[] = {
      {1'700'000'050'000.9, 1'700'000'050'000},
      {1'600'000'000'000, 1'700'000'001'000},  // past: a second from now
      {1'700'000'000'000, 1'700'000'001'000},  // due now
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Json payload = {{"id", "s" + std::to_string(i)},
                          {"body", "later"},
                          {"trigger", {{"type", "timestamp"}, {"timestampMs", cases[i].timestamp}}}};
    ASSERT_TRUE(call("schedule", Json::array({payload.dump()})).value.ok());
  }
  // A notifier of a later run reads the same schedule.
  platform::ToastNotifier later(notifier_->folder());
  // Read by a second notifier on the same folder, so the entries must have come from what the
  // first one stored there.
  auto scheduled = later.scheduled();
  ASSERT_TRUE(scheduled.ok());
  ASSERT_EQ(scheduled->size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // For the first case (1700000050000 + 11644473600000) * 10000 = 133444736500000000. Matching
    // by index also pins the order: the first toast added is the last one due, so entries come
    // back in the order of adding and not of delivery.
    EXPECT_EQ((*scheduled)[i].delivery_time, (cases[i].delivery_ms + 11644473600000) * 10000) << i;
    EXPECT_EQ((*scheduled)[i].group, "PushNotification");
  }
  // The zero point on its own: 0 ms gives the epoch difference times 10000.
  EXPECT_EQ(platform_time_of(0), 116444736000000000);
}

// The notifier's state file is read whole whatever its size: a toast of
// 17 MiB outlives the run.
TEST_F(PushNotificationTest, AStateOfAnySizeOutlivesTheRun) {
  // 17u << 20 is 17825792 characters. The record is added to the notifier directly, so the
  // module's XML check plays no part and plain filler will do.
  const platform::ToastRecord large{"PushNotification", "large", std::string(17u << 20, 'x'), 1};
  ASSERT_TRUE(notifier_->add_to_schedule(large).ok());
  platform::ToastNotifier later(notifier_->folder());
  auto scheduled = later.scheduled();
  ASSERT_TRUE(scheduled.ok()) << scheduled.error().message;
  ASSERT_EQ(scheduled->size(), 1u);
  // Compares the whole record and not just its length, so a cut or altered text would be noticed.
  EXPECT_EQ(scheduled->front(), large);
}

// The state file is read by the one JSON reader: a byte-order mark before
// it makes no document, and the state is refused, not taken as read.
TEST_F(PushNotificationTest, AStateFileThatIsNoJsonDocumentIsRefused) {
  ASSERT_TRUE(notifier_->add_to_schedule({"PushNotification", "a", "<toast/>", 1}).ok());
  std::ifstream stored(notifier_->folder() / "toasts.json");
  // Reads the whole file unformatted, white space included, so what is written back differs from
  // the stored state only by the three bytes in front.
  const std::string text((std::istreambuf_iterator<char>(stored)), {});
  // Opening for output empties the file, which is why its text was read first. The temporary
  // stream closes at the end of the statement, before the next notifier looks at the file.
  std::ofstream(notifier_->folder() / "toasts.json") << "\xEF\xBB\xBF" << text;
  auto scheduled = platform::ToastNotifier(notifier_->folder()).scheduled();
  ASSERT_FALSE(scheduled.ok());
  // An error and not an empty list: a state that can't be read must not pass for one without
  // toasts.
  EXPECT_EQ(scheduled.error().code, "toast_state_unreadable");
}

TEST_F(PushNotificationTest, CancelRemovesOnlyTheModulesToastsOfThatId) {
  // The closing half of a payload, to be added after an opening such as {"id":"a". The time lies
  // after the fixture's clock, so it is used as it stands.
  const std::string trigger = ",\"trigger\":{\"type\":\"timestamp\",\"timestampMs\":1800000000000}}";
  ASSERT_TRUE(call("display", Json::array({"{\"id\":\"a\",\"title\":\"A\"}"})).value.ok());
  ASSERT_TRUE(call("display", Json::array({"{\"id\":\"b\",\"title\":\"B\"}"})).value.ok());
  ASSERT_TRUE(call("schedule", Json::array({"{\"id\":\"a\"" + trigger})).value.ok());
  ASSERT_TRUE(call("schedule", Json::array({"{\"id\":\"b\"" + trigger})).value.ok());
  // The same tag under another group, once shown and once scheduled. A removal that looked only at
  // the tag would take these along.
  ASSERT_TRUE(notifier_->show({"Other", "a", "<toast/>", 0}, nullptr).ok());
  ASSERT_TRUE(notifier_->add_to_schedule({"Other", "a", "<toast/>", 5}).ok());

  // Resolves although no toast has this id; cancelling is about the state afterwards and not about
  // having found something.
  EXPECT_TRUE(call("cancel", Json::array({"unknown"})).value.ok());
  EXPECT_TRUE(call("cancel", Json::array({"a"})).value.ok());
  auto tags = [](const std::vector<platform::ToastRecord>& toasts) {
    std::vector<std::string> out;
    for (const auto& t : toasts) out.push_back(t.group + "/" + t.tag);
    return out;
  };
  EXPECT_EQ(tags(*notifier_->history()), (std::vector<std::string>{"PushNotification/b", "Other/a"}));
  EXPECT_EQ(tags(*notifier_->scheduled()), (std::vector<std::string>{"PushNotification/b", "Other/a"}));

  // Only the module's own "b" is left to remove. The toasts of the other group must survive this
  // call too, which shows that the group is compared here as well.
  EXPECT_TRUE(call("cancelAll").value.ok());
  EXPECT_EQ(tags(*notifier_->history()), (std::vector<std::string>{"Other/a"}));
  EXPECT_EQ(tags(*notifier_->scheduled()), (std::vector<std::string>{"Other/a"}));
}

// "display" and "schedule" answer every fault; a failing platform call
// inside "cancel" or "cancelAll" ends the call, and its promise is rejected
// as abandoned.
TEST_F(PushNotificationTest, FaultsAnswerAsEachMethodLeavesThem) {
  const std::string display = "{\"id\":\"a\",\"title\":\"A\"}";
  const std::string schedule = "{\"id\":\"a\",\"trigger\":{\"type\":\"timestamp\",\"timestampMs\":1800000000000}}";
  struct Case {
    Throws throws;
    bool fails;
    const char* method;
    std::string message;
  };
  // A thrown exception gives its own text or the fixed one, while a failed result is put behind
  // the method's prefix. The two removal methods add no text of their own, so their message is the
  // one the promise gives when it is released.
  const Case cases[] = {
      {Throws::kStandard, false, "display", "notifier broke"},
      {Throws::kStandard, false, "schedule", "notifier broke"},
      {Throws::kOther, false, "display", "Unknown error displaying toast"},
      {Throws::kOther, false, "schedule", "Unknown error scheduling toast"},
      {Throws::kNothing, true, "display", "Failed to display toast: no notifier today"},
      {Throws::kNothing, true, "schedule", "Failed to schedule toast: no notifier today"},
      {Throws::kNothing, true, "cancel", "Promise destroyed."},
      {Throws::kNothing, true, "cancelAll", "Promise destroyed."},
  };
  for (const auto& c : cases) {
    notifier_throws_ = c.throws;
    notifier_failure_ = c.fails;
    const std::string method = c.method;
    const Json arguments = method == "display" ? Json::array({display})
                           : method == "schedule" ? Json::array({schedule})
                           : method == "cancel"   ? Json::array({"a"})
                                                  : Json::array();
    // Has to be the variant that gives the promise away: with a copy kept here, "cancel" and
    // "cancelAll" would still be unsettled at this point.
    auto outcome = call_released(method, arguments);
    ASSERT_TRUE(outcome.settled) << method;
    ASSERT_FALSE(outcome.value.ok()) << method;
    EXPECT_EQ(outcome.value.error().code, "EUNSPECIFIED") << method;
    EXPECT_EQ(outcome.value.error().message, c.message) << method;
  }
  // A failure of the notifier's own files inside the removal ends it the same way.
  notifier_throws_ = Throws::kNothing;
  // Both switches are reset from the last case, or the display below would fail before it wrote
  // the state file.
  notifier_failure_ = false;
  ASSERT_TRUE(call("display", Json::array({display})).value.ok());
  std::filesystem::remove(notifier_->folder() / "toasts.json");
  // Puts a directory with something in it where the state file was. The notifier itself is still
  // handed out, so the calls get past that step and fail in the removal, at a path that can be
  // neither read as a file nor replaced by one.
  std::filesystem::create_directories(notifier_->folder() / "toasts.json" / "in the way");
  for (const char* method : {"cancel", "cancelAll"}) {
    auto outcome = call_released(method, std::string(method) == "cancel" ? Json::array({"a"}) : Json::array());
    ASSERT_TRUE(outcome.settled) << method;
    ASSERT_FALSE(outcome.value.ok()) << method;
    EXPECT_EQ(outcome.value.error().message, "Promise destroyed.") << method;
  }
}

// Runs each setting through both permission methods, since they are expected to give the same
// answer.
TEST_F(PushNotificationTest, PermissionFollowsTheNotificationSetting) {
  struct Case {
    std::string settings;  // empty: no file
    std::string answer;    // or the rejection code
  };
  // The values 0 to 4 cover the accepted range and 5 lies just outside it. No file counts as
  // granted, whereas a file that is cut short is a failed query and not a default.
  const Case cases[] = {
      {"", "granted"},
      {"{\"setting\":0}", "granted"},
      {"{\"setting\":1}", "denied"},
      {"{\"setting\":2}", "denied"},
      {"{\"setting\":3}", "denied"},
      {"{\"setting\":4}", "denied"},
      {"{\"setting\":5}", "E_PERMISSION_QUERY_FAILED"},
      {"{\"setting\":", "E_PERMISSION_QUERY_FAILED"},
      // Read by the one JSON reader: a repeated member keeps its later value,
      // a byte-order mark makes no document.
      {"{\"setting\":0,\"setting\":1}", "denied"},
      {"\xEF\xBB\xBF{\"setting\":0}", "E_PERMISSION_QUERY_FAILED"},
  };
  for (const auto& c : cases) {
    // Clears what the previous case wrote, so the case without a file really has none. Removing a
    // file that doesn't exist is no error.
    std::filesystem::remove(notifier_->folder() / "settings.json");
    if (!c.settings.empty()) set_setting(c.settings);
    for (const char* method : {"getPermissionStatus", "requestPermission"}) {
      auto outcome = call(method);
      // Folds both outcomes into one string, so the table can list answers and rejection codes in
      // the same column.
      const std::string got = outcome.value.ok() ? outcome.value->get<std::string>() : outcome.value.error().code;
      EXPECT_EQ(got, c.answer) << method << " " << c.settings;
    }
  }
  notifier_failure_ = true;
  EXPECT_EQ(call("getPermissionStatus").value.error().message, "Failed to query the toast notification setting");
  notifier_failure_ = false;
  // The source now succeeds with a null pointer, which has a code of its own, unlike the failed
  // source above. This comes last because the helper that writes the settings needs the notifier.
  notifier_ = nullptr;
  auto missing = call("requestPermission");
  EXPECT_EQ(missing.value.error().code, "E_PERMISSION_HOST_UNAVAILABLE");
  EXPECT_EQ(missing.value.error().message, "Toast notifier is unavailable for this host");
}

TEST_F(PushNotificationTest, ChannelsAndTheInitialPressEvent) {
  EXPECT_TRUE(call("createChannel", Json::array({"c", "Channel", 4})).value.ok());
  // Asked twice, because the first call also empties the store; the second must answer null just
  // the same.
  for (int i = 0; i < 2; ++i) {
    auto initial = call("getInitialPressEvent");
    ASSERT_TRUE(initial.value.ok());
    EXPECT_TRUE(initial.value->is_null());
  }
  std::vector<std::string> names;
  for (const auto& method : module_.methods) names.push_back(method.name);
  // Compares names and order, so a method that is added, renamed or moved in the definition has to
  // be changed here too.
  EXPECT_EQ(names, (std::vector<std::string>{"addListener", "removeListeners", "getPermissionStatus", "requestPermission",
                                             "createChannel", "display", "schedule", "cancel", "cancelAll",
                                             "getInitialPressEvent"}));
}

TEST(ToastBusTest, ToastsGoToTheNotificationServiceAndItsPressesComeBack) {
  vx::testing::TempDir folder("vx-toast-bus");
  auto bus = testing::FakeBus::start("notifications", folder.path() / "bus");
  ASSERT_TRUE(bus.ok()) << bus.error().message;
  auto notifier = std::make_shared<platform::ToastNotifier>(folder.path() / "Notifications", bus->address());
  // Makes sure the notifier really uses the bus. Without the connection the checks below would
  // fail for a reason that is harder to see.
  ASSERT_TRUE(notifier->on_bus());
  auto emitter = std::make_shared<RecordingEmitter>();
  PushNotificationOptions options;
  options.notifier = [notifier]() -> Result<std::shared_ptr<platform::ToastNotifier>> { return notifier; };
  auto module = make_push_notification_module(modules::ModuleContext{emitter}, std::move(options));
  auto call = [&](std::string_view method, Json arguments) {
    // Starts as an error, so a call that never settles fails the checks on it instead of passing
    // as a null success.
    Result<Json> outcome = make_error("unsettled", "");
    modules::Promise promise([&outcome](Result<Json> value) { outcome = std::move(value); });
    std::get<modules::PromiseHandler>(module.find(method)->handler)(modules::Arguments(std::move(arguments), {}),
                                                                    promise);
    return outcome;
  };

  const Json payload = {{"id", "n1"}, {"title", "Title <1>"}, {"body", "Body"},
                        {"actions", Json::array({{{"id", "later"}, {"title", "Later"}}})}};
  ASSERT_TRUE(call("display", Json::array({payload.dump()})).ok());
  // Waits for the recorded call before looking at it. The counts are totals since the start, so
  // the later wait for 2 means this call plus one more.
  auto calls = bus->wait_for_calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["call"], "Notify");
  EXPECT_EQ(calls[0]["summary"], "Title <1>");
  EXPECT_EQ(calls[0]["body"], "Body");
  // A flat list of key and label in turn. The toast itself has the key "default" with an empty
  // label, and a button's key is its argument text with the escapes resolved, which lets a press
  // be handled without another lookup.
  EXPECT_EQ(calls[0]["actions"], nlohmann::json({"default", "", "action=action_press&id=n1&actionId=later", "Later"}));
  // The number the service gave this notification. The presses below name it, and the close at the
  // end must use the same one.
  const auto id = calls[0]["id"].get<std::uint32_t>();

  // The button is pressed first and the toast second, the reverse of the order in the list, so the
  // events below can't match by position in that list alone.
  ASSERT_TRUE(bus->invoke(id, "action=action_press&id=n1&actionId=later").ok());
  ASSERT_TRUE(bus->invoke(id, "default").ok());
  // The presses come back over the bus, so the events may not be there yet when the calls above
  // return.
  auto events = emitter->wait_for(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].second["actionId"], "later");
  EXPECT_EQ(events[0].second["source"], "action_press");
  EXPECT_TRUE(events[1].second["actionId"].is_null());
  EXPECT_EQ(events[1].second["source"], "press");

  ASSERT_TRUE(call("cancel", Json::array({"n1"})).ok());
  calls = bus->wait_for_calls(2);
  ASSERT_EQ(calls.size(), 2u);
  // Cancelling by the module's id must reach the service as a close of its own number, which
  // requires the notifier to have kept the link between the two.
  EXPECT_EQ(calls[1]["call"], "CloseNotification");
  EXPECT_EQ(calls[1]["id"], id);
}

}  // namespace
}  // namespace vx::device
