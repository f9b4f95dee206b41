// vantorix-service-control: the command-line face of the service manager, in
// the shape of the system's service-control tool: "[SC] <call> FAILED <n>:"
// lines on failure (exit status 1) and a STATE field in query output.

#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/service_manager.h"

namespace {

using vx::platform::ServiceConfig;
using vx::platform::ServiceManager;

int fail(const std::string& call, const vx::Error& error) {
  std::cout << "[SC] " << call << " FAILED " << vx::platform::service_error_number(error) << ":\n\n"
            << error.message << "\n\n";
  return 1;
}

int usage(const std::string& text) {
  return fail("Usage", vx::make_error("invalid_parameter", text));
}

// "option= value" pairs after the service name.
bool read_options(const std::vector<std::string>& args, std::size_t from, std::map<std::string, std::string>& out,
                  std::string& bad) {
  for (std::size_t i = from; i < args.size(); i += 2) {
    const std::string& key = args[i];
    if (key.size() < 2 || key.back() != '=' || i + 1 >= args.size()) {
      bad = key;
      return false;
    }
    std::string lower;
    for (char c : key) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    out[lower] = args[i + 1];
  }
  return true;
}

vx::Status apply_options(const std::map<std::string, std::string>& options, ServiceConfig& config) {
  for (const auto& [key, value] : options) {
    if (key == "binpath=") {
      config.command_line = value;
    } else if (key == "start=") {
      if (value != "auto" && value != "demand") return vx::make_error("invalid_parameter", "start= takes auto or demand");
      config.auto_start = value == "auto";
    } else if (key == "displayname=") {
      config.display_name = value;
    } else {
      return vx::make_error("invalid_parameter", "unknown option " + key);
    }
  }
  return vx::ok_status();
}

int query(ServiceManager& manager, const std::string& name) {
  auto status = manager.query(name);
  if (!status.ok()) return fail("EnumQueryServicesStatus:OpenService", status.error());
  auto state = static_cast<unsigned>(status->state);
  std::cout << "\nSERVICE_NAME: " << name << "\n"
            << "        TYPE               : 10  WIN32_OWN_PROCESS\n"
            << "        STATE              : " << state << "  " << vx::platform::service_state_name(status->state)
            << "\n"
            << "        WIN32_EXIT_CODE    : " << status->exit_code << "  (0x" << std::hex << status->exit_code
            << std::dec << ")\n"
            << "        PID                : " << status->pid << "\n";
  if (!status->executable.empty()) std::cout << "        EXECUTABLE         : " << status->executable.string() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) return usage("usage: vantorix-service-control <query|create|config|description|failure|start|stop> <name> ...");
  const std::string& command = args[0];
  const std::string& name = args[1];
  if (command == "supervise") {
    if (args.size() != 3) return usage("supervise <name> <state folder>");
    ServiceManager manager(args[2]);
    return manager.run_supervisor(name);
  }
  ServiceManager manager(vx::platform::default_service_state_dir());
  if (command == "query") return query(manager, name);
  if (command == "create" || command == "config") {
    std::map<std::string, std::string> options;
    std::string bad;
    if (!read_options(args, 2, options, bad)) return usage("bad option " + bad);
    if (command == "create") {
      ServiceConfig config;
      config.display_name = name;
      if (auto st = apply_options(options, config); !st.ok()) return fail("CreateService", st.error());
      if (config.command_line.empty()) return fail("CreateService", vx::make_error("invalid_parameter", "binPath= is required"));
      if (auto st = manager.create(name, config); !st.ok()) return fail("CreateService", st.error());
      std::cout << "[SC] CreateService SUCCESS\n";
      return 0;
    }
    auto st = manager.change_config(name, [&](ServiceConfig& config) { return apply_options(options, config); });
    if (!st.ok()) return fail("ChangeServiceConfig", st.error());
    std::cout << "[SC] ChangeServiceConfig SUCCESS\n";
    return 0;
  }
  if (command == "description") {
    std::string text;
    for (std::size_t i = 2; i < args.size(); ++i) text += (i > 2 ? " " : "") + args[i];
    auto st = manager.change_config(name, [&](ServiceConfig& config) {
      config.description = text;
      return vx::ok_status();
    });
    if (!st.ok()) return fail("ChangeServiceConfig2", st.error());
    std::cout << "[SC] ChangeServiceConfig2 SUCCESS\n";
    return 0;
  }
  if (command == "failure") {
    std::map<std::string, std::string> options;
    std::string bad;
    if (!read_options(args, 2, options, bad)) return usage("bad option " + bad);
    auto st = manager.change_config(name, [&](ServiceConfig& config) -> vx::Status {
      for (const auto& [key, value] : options) {
        if (key == "reset=") {
          if (value.empty() || value.size() > 10 || value.find_first_not_of("0123456789") != std::string::npos ||
              std::stoull(value) > 0xFFFFFFFFull) {
            return vx::make_error("invalid_parameter", "reset= takes seconds");
          }
          config.failure_reset_secs = static_cast<std::uint32_t>(std::stoull(value));
        } else if (key == "actions=") {
          VX_ASSIGN_OR_RETURN(config.failure_actions, vx::platform::parse_failure_actions(value));
        } else {
          return vx::make_error("invalid_parameter", "unknown option " + key);
        }
      }
      return vx::ok_status();
    });
    if (!st.ok()) return fail("ChangeServiceConfig2", st.error());
    std::cout << "[SC] ChangeServiceConfig2 SUCCESS\n";
    return 0;
  }
  if (command == "start") {
    auto self = vx::platform::program_path();
    if (!self.ok()) return fail("StartService", self.error());
    auto st = manager.start(name, self.value(), {"supervise", name, manager.state_dir().string()});
    if (!st.ok()) return fail("StartService", st.error());
    return query(manager, name);
  }
  if (command == "stop") {
    auto st = manager.request_stop(name);
    if (!st.ok()) return fail("ControlService", st.error());
    return query(manager, name);
  }
  return usage("unknown command " + command);
}
