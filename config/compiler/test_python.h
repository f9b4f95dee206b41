#pragma once
// Test helper: the Debian python3 as an independent reader of what the
// compiler writes (PyYAML's safe loader, ipaddress).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "platform/process.h"

namespace vx::compiler::peer {

inline std::string run_python(const std::string& script, const std::string& input) {
  platform::ProcessSpec spec;
  spec.program = "/usr/bin/python3";
  spec.arguments = {"-c", script};
  spec.capture_output = true;
  spec.stdin_text = input;
  auto outcome = platform::run_process(spec, std::chrono::seconds(60));
  EXPECT_TRUE(outcome.ok());
  if (!outcome.ok()) return {};
  EXPECT_EQ(outcome.value().exit_code, 0) << outcome.value().standard_error;
  return outcome.value().standard_output;
}

// The document as PyYAML's safe loader reads it, as JSON; null JSON when it
// does not load.
inline nlohmann::ordered_json python_yaml_load(const std::string& yaml) {
  std::string out = run_python(
      "import sys, json, yaml\n"
      "try:\n"
      "    v = yaml.safe_load(sys.stdin.read())\n"
      "except Exception:\n"
      "    print('{\"__error__\": true}'); sys.exit(0)\n"
      "print(json.dumps({'value': v}, default=str))\n",
      yaml);
  auto parsed = nlohmann::ordered_json::parse(out, nullptr, false);
  if (parsed.is_discarded() || parsed.contains("__error__")) return nullptr;
  return parsed["value"];
}

}  // namespace vx::compiler::peer
