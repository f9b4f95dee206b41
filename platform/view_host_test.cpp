// The view-instance layer end to end: a bundle drives views of a probe
// component through the module host, and the component records what the host
// called, on which thread, in which order.

#include "platform/view_host.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "platform/module_host.h"
#include "testing/peers/peers.h"

namespace vx::platform {
namespace {

using modules::Json;

// The bridge script is read from the source tree, whose path is set when the test is built.
const std::filesystem::path kBridge = std::filesystem::path(VANTORIX_SOURCE_DIR) / "platform/module_host_bridge.js";

// What the probe saw, in call order. The handlers hold it by reference and ~ProbeComponent writes
// to it, so it must outlive the registry and the host.
struct ProbeLog {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<Json> reports;
  std::set<std::thread::id> threads;
  void add(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
    // Collects the id of every thread that ran a handler; one entry at the end proves that all of
    // them shared a thread.
    threads.insert(std::this_thread::get_id());
  }
};

// Keeps every value under its name, null included, so a dump shows exactly which props the host
// set and which came from the clone.
struct ProbeProps final : modules::ViewProps {
  Json values = Json::object();
  void set_prop(std::string_view name, const Json& value) override { values[std::string(name)] = value; }
};

// The component's own object, owned by the view through user_data. Its destructor logs without a
// check, so log must be set as soon as the object is made.
struct ProbeComponent {
  std::weak_ptr<modules::View> view;
  std::shared_ptr<modules::ViewEventEmitter> emitter;
  ProbeLog* log = nullptr;
  ~ProbeComponent() { log->add("released"); }
};

modules::ViewComponent probe_component(ProbeLog& log) {
  modules::ViewComponentHandlers handlers;
  handlers.create_props = [&log](const modules::ViewProps* clone) {
    auto props = std::make_shared<ProbeProps>();
    // Copying the old values makes an update add to the earlier props; without it, the second
    // props line expected below would lack "a".
    if (clone != nullptr) props->values = static_cast<const ProbeProps*>(clone)->values;
    return props;
  };
  handlers.initialize = [&log](modules::View& view) {
    auto component = std::make_shared<ProbeComponent>();
    component->view = view.weak_from_this();
    component->log = &log;
    view.user_data = component;
    log.add("initialize " + std::to_string(view.tag()));
    // The weak pointer keeps this listener from holding the component past the user_data reset in
    // destroy, where "released" is expected.
    view.on_mounted([&log, weak = std::weak_ptr(component)](modules::View& v) {
      log.add("mounted");
      if (auto live = weak.lock(); live && live->emitter) live->emitter->dispatch_event("topMounted", Json{{"tag", v.tag()}});
    });
    view.on_unmounted([&log](modules::View&) { log.add("unmounted"); });
    view.on_destroying([&log](modules::View&) { log.add("destroying"); });
    view.on_layout_metrics_changed([&log](modules::View&, const modules::LayoutMetrics& now, const modules::LayoutMetrics&) {
      // Floats are logged as whole numbers to keep the text stable, the scale as a percentage: 300
      // by 200 at 1.5 gives "layout 300x200@150".
      log.add("layout " + std::to_string(static_cast<int>(now.width)) + "x" + std::to_string(static_cast<int>(now.height)) +
              "@" + std::to_string(static_cast<int>(now.point_scale_factor * 100)));
    });
  };
  handlers.update_event_emitter = [](modules::View& view, std::shared_ptr<modules::ViewEventEmitter> emitter) {
    // Relies on initialize having stored the component in user_data, which the host's call order
    // provides.
    std::static_pointer_cast<ProbeComponent>(view.user_data)->emitter = std::move(emitter);
  };
  handlers.update_props = [&log](modules::View&, const std::shared_ptr<modules::ViewProps>& props,
                                 const std::shared_ptr<modules::ViewProps>& old) {
    // The " after " part appears only when old props exist, which tells a first set from an
    // update.
    log.add("props " + static_cast<ProbeProps&>(*props).values.dump() + (old ? " after " + static_cast<ProbeProps&>(*old).values.dump() : ""));
  };
  handlers.custom_command = [&log](modules::View& view, std::string_view command, const Json& arguments) {
    log.add("command " + std::string(command) + " " + arguments.dump());
    if (command == "boom") throw std::runtime_error("probe command failed");
    // An int is no std::exception, so this takes the host's catch-all path, where "boom" would
    // also pass a handler for standard exceptions.
    if (command == "boomInt") throw 42;
    // Names are matched exactly: "Ping" is logged, then refused, so the bundle gets false.
    if (command != "ping") return false;
    std::static_pointer_cast<ProbeComponent>(view.user_data)->emitter->dispatch_event("topPong", Json{{"args", arguments}});
    return true;
  };
  return modules::ViewComponent{"ProbeView", {}, handlers};
}

modules::ModuleFactory report_module(ProbeLog& log) {
  return [&log](const modules::ModuleContext&) {
    return modules::ModuleDefinition{"Report", {}, {modules::Method::fire("report", 1, [&log](const modules::Arguments& a) {
                                                      // Takes the mutex itself instead of calling add,
                                                      // which would put the reporting thread's id among
                                                      // those of the view handlers.
                                                      std::lock_guard lock(log.mutex);
                                                      log.reports.push_back(a.at(0));
                                                    })}};
  };
}

TEST(ViewHostTest, TheBundleDrivesViewsThroughTheirWholeLifeOnOneUiThread) {
  ProbeLog log;
  vx::testing::TempDir dir("vx-view-host");
  // The script awaits each step, so the log has one possible order. The second mount and the
  // repeated layout change nothing and must leave no trace. The listener for topMounted is removed
  // before the later remount, so that mount is logged but sends no event to the script. The last
  // view is created and mounted without being destroyed, to show what the end of the runtime does
  // with it.
  std::ofstream(dir.path() / "index.bundle") << R"JS(
    const {UIManager, NativeModules} = require('react-native');
    const settle = (p) => p.then((v) => ({v}), (e) => ({code: e.code, message: e.message}));
    (async () => {
      const out = {};
      const view = UIManager.createView('ProbeView', {a: 1, b: 'x'});
      const events = [];
      const sub = view.addListener('topMounted', (e) => events.push(['mounted', e]));
      view.addListener('topPong', (e) => events.push(['pong', e]));
      await view.created;
      await view.setProps({b: null, c: [1]});
      await view.mount();
      await view.mount();
      await view.layout({width: 300, height: 200, pointScaleFactor: 1.5});
      await view.layout({width: 300, height: 200, pointScaleFactor: 1.5});
      out.ping = await view.command('ping', [1, 'two']);
      out.unknown = await view.command('Ping');
      out.boom = await settle(view.command('boom'));
      out.boomInt = await settle(view.command('boomInt'));
      out.viaManager = await UIManager.dispatchViewManagerCommand(view.tag, 'ping', []);
      sub.remove();
      await view.unmount();
      await view.mount();
      out.missing = await settle(UIManager.createView('NoSuchView', {}).created);
      out.gone = await settle(UIManager.dispatchViewManagerCommand(999, 'ping', []));
      out.badLayout = await settle(view.layout({width: -1}));
      await view.destroy();
      out.afterDestroy = await settle(view.setProps({a: 2}));
      out.events = events;
      NativeModules.Report.report(out);
      UIManager.createView('ProbeView', {left: true}).mount();
    })();
  )JS";
  modules::ModuleRegistry registry;
  registry.add_module("Report", report_module(log));
  registry.add_view_component(probe_component(log));
  ModuleHost host(registry);
  auto node = find_node_program();
  // Without a Node program the test fails here rather than being skipped.
  ASSERT_TRUE(node.ok()) << node.error().message;
  auto exit_code = host.run(RuntimeOptions{*node, kBridge, dir.path() / "index.bundle", {}});
  ASSERT_TRUE(exit_code.ok()) << exit_code.error().message;
  EXPECT_EQ(*exit_code, 0);

  // Checked with ASSERT, since the lines below index the first report.
  ASSERT_EQ(log.reports.size(), 1u);
  const auto& out = log.reports[0];
  EXPECT_EQ(out["ping"], true);
  EXPECT_EQ(out["unknown"], false);
  EXPECT_EQ(out["boom"]["code"], "E_VIEW_FAILED");
  EXPECT_EQ(out["boomInt"]["code"], "E_VIEW_FAILED") << "a fault of any kind answers the request";
  EXPECT_EQ(out["viaManager"], true);
  EXPECT_EQ(out["missing"]["code"], "E_VIEW_NOT_FOUND");
  EXPECT_EQ(out["gone"]["code"], "E_VIEW_NOT_FOUND");
  // The negative width is refused, and no layout line appears for it in the expected calls.
  EXPECT_EQ(out["badLayout"]["code"], "E_BAD_MESSAGE");
  EXPECT_EQ(out["afterDestroy"]["code"], "E_VIEW_NOT_FOUND");
  // One mounted event although the view was mounted twice, and two pongs: one from the view's own
  // command, one through the manager.
  EXPECT_EQ(out["events"], Json::parse(R"([["mounted",{"tag":1}],["pong",{"args":[1,"two"]}],["pong",{"args":[]}]])"));

  // The second "unmounted" comes from destroy, because the view was mounted again before it. Tags
  // run 1 and then 3, as the failed createView of NoSuchView between them used one up.
  const std::vector<std::string> expected{
      "initialize 1",
      R"(props {"a":1,"b":"x"})",
      R"(props {"a":1,"b":null,"c":[1]} after {"a":1,"b":"x"})",
      "mounted",
      "layout 300x200@150",
      R"(command ping [1,"two"])",
      "command Ping []",
      "command boom []",
      "command boomInt []",
      "command ping []",
      "unmounted",
      "mounted",
      "unmounted",
      "destroying",
      "released",
      // The view the bundle left behind goes when the runtime ends.
      "initialize 3",
      R"(props {"left":true})",
      "mounted",
      "unmounted",
      "destroying",
      "released",
  };
  EXPECT_EQ(log.calls, expected);
  EXPECT_EQ(log.threads.size(), 1u) << "every handler runs on the one UI thread";
}

}  // namespace
}  // namespace vx::platform
