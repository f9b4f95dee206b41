#pragma once
// Test helper: the Debian python3 as an independent reader of what the
// compiler writes (PyYAML's safe loaders, ruamel.yaml's YAML 1.2 reader,
// ipaddress).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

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

// Each document as each outside reader reads it: "pure" PyYAML's own safe
// loader and "c" its libyaml one (both YAML 1.1), "yaml12" ruamel.yaml's
// pure YAML 1.2 reader. One object per document, in order; each member is
// the value as JSON, or the text "refused: " and the reader's message when
// it refuses the document. One python3 run reads them all.
inline std::vector<nlohmann::ordered_json> python_yaml_load_each(const std::vector<std::string>& documents) {
  std::string out = run_python(
      "import sys, json, yaml, ruamel.yaml\n"
      "yaml12 = ruamel.yaml.YAML(typ='safe', pure=True)\n"
      "readers = {'pure': lambda t: yaml.load(t, Loader=yaml.SafeLoader),\n"
      "           'c': lambda t: yaml.load(t, Loader=yaml.CSafeLoader),\n"
      "           'yaml12': yaml12.load}\n"
      "def each(text):\n"
      "    out = {}\n"
      "    for name, read in readers.items():\n"
      "        try:\n"
      "            out[name] = read(text)\n"
      "        except Exception as e:\n"
      "            out[name] = 'refused: ' + str(e)\n"
      "    return out\n"
      "texts = json.loads(sys.stdin.buffer.read().decode('utf-8'))\n"
      "print(json.dumps([each(t) for t in texts], default=str))\n",
      nlohmann::ordered_json(documents).dump());
  auto parsed = nlohmann::ordered_json::parse(out, nullptr, false);
  EXPECT_TRUE(parsed.is_array() && parsed.size() == documents.size()) << out;
  if (!parsed.is_array()) return {};
  return parsed.get<std::vector<nlohmann::ordered_json>>();
}

}  // namespace vx::compiler::peer
