// What a connection request on the home screen leads to (the rule is in
// selection/README.md).
#include "common/json_writer.h"
#include "selection/selection_entries.h"
#include "selection/selection_entry.h"

namespace vx::selection {

namespace {

const EntryTexts kTexts{"home connection state is null or not valid UTF-8", "invalid home connection state JSON",
                        "the home connection decision failed unexpectedly"};

enum class ConnectionStatus { disconnected, connecting, connected, disconnecting };
enum class ConnectionMode { smart, global };

struct HomeConnectionState {
  ConnectionStatus status = ConnectionStatus::disconnected;
  bool pending = false;
  bool has_foreign_permission = false;
  ConnectionMode mode = ConnectionMode::smart;
  bool is_expired = false;
};

const json::EnumSpec<ConnectionStatus>& json_enum_spec(json::JsonTag<ConnectionStatus>) {
  static const auto spec = unit_enum<ConnectionStatus>("ConnectionStatus", {{"disconnected", ConnectionStatus::disconnected},
                                                                           {"connecting", ConnectionStatus::connecting},
                                                                           {"connected", ConnectionStatus::connected},
                                                                           {"disconnecting", ConnectionStatus::disconnecting}});
  return spec;
}

const json::EnumSpec<ConnectionMode>& json_enum_spec(json::JsonTag<ConnectionMode>) {
  static const auto spec =
      unit_enum<ConnectionMode>("ConnectionMode", {{"smart", ConnectionMode::smart}, {"global", ConnectionMode::global}});
  return spec;
}

const json::RecordSpec<HomeConnectionState>& state_spec() {
  static const json::RecordSpec<HomeConnectionState> spec{
      "HomeConnectionState",
      {
          json::required("connectionStatus", &HomeConnectionState::status),
          json::required("pending", &HomeConnectionState::pending),
          json::required("hasForeignPermission", &HomeConnectionState::has_foreign_permission),
          json::required("mode", &HomeConnectionState::mode),
          json::required("isExpired", &HomeConnectionState::is_expired),
      },
      json::UnknownMembers::kSkip,
      {},
      false};
  return spec;
}

std::string_view decide(const HomeConnectionState& state) {
  if (state.pending) return "forbid";
  switch (state.status) {
    case ConnectionStatus::connecting:
    case ConnectionStatus::disconnecting: return "forbid";
    case ConnectionStatus::connected: return "disconnect";
    case ConnectionStatus::disconnected: break;
  }
  if (state.is_expired) return "show_recharge_guide";
  if (state.mode == ConnectionMode::global && !state.has_foreign_permission) return "force_switch_mode";
  return "allow_connect";
}

}  // namespace
}  // namespace vx::selection

extern "C" char* server_selection_decide_home_connection(const char* state_json) {
  using namespace vx::selection;
  return run_selection_entry(state_json, kTexts, [](std::string_view text) -> EntryAnswer {
    auto state = read_record_document(text, state_spec());
    if (!state.ok()) return state.error();
    std::string out = "{\"decision\":";
    vx::json::append_json_string(out, decide(*state));
    out.push_back('}');
    return out;
  });
}
