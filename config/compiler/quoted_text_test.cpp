// Every writer of the compiled document, given texts that hold the characters
// YAML readers treat specially, compiles, and each outside reader (PyYAML's
// pure and libyaml loaders, ruamel.yaml's YAML 1.2 reader) reads every text
// back unchanged.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "config/compiler/compiler.h"
#include "config/compiler/test_python.h"

namespace vx::compiler {
namespace {

std::string utf8(char32_t cp) {
  std::string out;
  vx::append_utf8(out, cp);
  return out;
}

// A YAML double-quoted literal that escapes every character outside printable
// ASCII, so the request's own YAML reads the same in every reader.
std::string escaped_yaml(const std::string& text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = vx::decode_utf8_at(text, pos);
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp >= 0x20 && cp < 0x7F) {
      out += text.substr(start, pos - start);
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\U%08X", static_cast<unsigned>(cp));
      out += buf;
    }
  }
  return out + "\"";
}

// One writer: the request that makes it write `text`, and where the compiled
// document holds the text (null when it does not). A single-line writer's
// source refuses line feeds and carriage returns before anything is written.
struct Writer {
  const char* name;
  std::function<Json(const std::string&)> request;
  std::function<Json(const Json&, const std::string&)> read;
  bool single_line = false;
};

const Json kNode = {{"type", "ss"}, {"server", "203.0.113.7"}, {"port", 8388}, {"cipher", "aes-128-gcm"}, {"password", "p"}};

Json rizav_proxy(const std::string& name, const std::string& password) {
  return {{"name", name}, {"type", "ss"}, {"server", "h"}, {"port", 1}, {"cipher", "aes-128-gcm"}, {"password", password}};
}

bool holds_rule(const Json& doc, const std::string& rule) {
  for (const Json& line : doc.value("rules", Json::array())) {
    if (line == rule) return true;
  }
  return false;
}

const std::vector<Writer>& writers() {
  static const std::vector<Writer> kWriters = {
      {"node password (section writers)",
       [](const std::string& text) {
         Json node = kNode;
         node["password"] = text;
         return Json{{"node", node}};
       },
       [](const Json& doc, const std::string&) { return doc["proxies"][0]["password"]; }},
      {"request rule (rule lines)",
       [](const std::string& text) {
         return Json{{"node", kNode}, {"rules", {"DOMAIN-KEYWORD," + text + ",DIRECT", "MATCH,DIRECT"}}};
       },
       [](const Json& doc, const std::string& text) {
         return holds_rule(doc, "DOMAIN-KEYWORD," + text + ",DIRECT") ? Json(text) : Json(nullptr);
       }},
      {"rizavDocument proxy name and password",
       [](const std::string& text) {
         return Json{{"rizavDocument",
                      {{"proxies", {rizav_proxy(text, "p"), rizav_proxy("second", "pw" + text)}}, {"rules", {"MATCH,DIRECT"}}}}};
       },
       [](const Json& doc, const std::string& text) {
         const Json& proxies = doc["proxies"];
         return proxies[1]["password"] == "pw" + text ? proxies[0]["name"] : Json(nullptr);
       }},
      {"rizavDocument keys, plain and single-quoted",
       [](const std::string& text) {
         return Json{{"rizavDocument",
                      {{"proxies", {rizav_proxy("a", "p")}},
                       {"dns", {{"nameserver", {"1.1.1.1"}}, {"nameserverPolicy", {{"k" + text, "1.1.1.1"}, {"+:" + text, "2.2.2.2"}}}}},
                       {"rules", {"MATCH,DIRECT"}}}}};
       },
       [](const Json& doc, const std::string& text) {
         const Json& policy = doc["dns"]["nameserver-policy"];
         if (!policy.is_object() || policy.value("+:" + text, "") != "2.2.2.2") return Json(nullptr);
         return policy.contains("k" + text) ? Json(text) : Json(nullptr);
       },
       true},
      {"remote document written back",
       [](const std::string& text) {
         const std::string content =
             "proxies:\n  - {name: a, type: ss, server: s.example, port: 1, cipher: aes-128-gcm, password: " +
             escaped_yaml(text) + "}\nproxy-groups:\n  - {name: G, type: select, proxies: [a]}\nrules:\n  - MATCH,G\n";
         return Json{{"remoteYaml", {{"content", content}}}};
       },
       [](const Json& doc, const std::string&) { return doc["proxies"][0]["password"]; }},
  };
  return kWriters;
}

TEST(QuotedText, EveryWriterReadsBackEveryCharacter) {
  struct Character {
    const char* name;
    char32_t cp;
  } characters[] = {
      // Line breaks of YAML 1.1: written raw, a reader folds them with the
      // blanks around them.
      {"line separator", 0x2028},
      {"paragraph separator", 0x2029},
      {"next line", 0x85},
      {"line feed", 0x0A},
      {"carriage return", 0x0D},
      // Refused by every reader when written raw.
      {"first C1 control", 0x80},
      {"C1 control", 0x86},
      {"last C1 control", 0x9F},
      {"delete", 0x7F},
      {"noncharacter FFFE", 0xFFFE},
      {"noncharacter FFFF", 0xFFFF},
      {"escape", 0x1B},
      {"NUL", 0x00},
      {"tab", 0x09},
      // Carried as they are, inside quotes where a plain scalar cannot hold
      // them (a byte order mark readers strip at the start of a stream).
      {"byte order mark", 0xFEFF},
      {"no-break space", 0xA0},
      {"ideographic space", 0x3000},
      {"private use", 0xE000},
      {"last before surrogates", 0xD7FF},
      {"emoji", 0x1F680},
      {"last code point", 0x10FFFF},
  };
  struct Row {
    std::string label;
    std::string text;
    const Writer* writer;
    std::string yaml;
  };
  std::vector<Row> rows;
  for (const Writer& writer : writers()) {
    for (const Character& c : characters) {
      if (writer.single_line && (c.cp == '\n' || c.cp == '\r')) continue;
      const std::string ch = utf8(c.cp);
      for (const std::string& text : {"a " + ch + " b", ch + "x" + ch}) {
        std::string label = std::string(writer.name) + " / " + c.name + " / " + (text[0] == 'a' ? "inside" : "at both ends");
        auto response = compile_configuration(writer.request(text));
        if (!response.ok()) {
          ADD_FAILURE() << label << ": " << response.error().message;
          continue;
        }
        rows.push_back({std::move(label), text, &writer, response.value().yaml});
      }
    }
  }
  ASSERT_GT(rows.size(), 150u);
  std::vector<std::string> documents;
  for (const Row& row : rows) documents.push_back(row.yaml);
  const std::vector<Json> reads = peer::python_yaml_load_each(documents);
  ASSERT_EQ(reads.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (const char* reader : {"pure", "c", "yaml12"}) {
      const Json& doc = reads[i][reader];
      if (!doc.is_object()) {
        ADD_FAILURE() << rows[i].label << ", " << reader << ": " << doc << "\n" << rows[i].yaml;
        continue;
      }
      EXPECT_EQ(rows[i].writer->read(doc, rows[i].text), Json(rows[i].text))
          << rows[i].label << ", " << reader << "\n" << rows[i].yaml;
    }
  }
}

// One quoting rule for U+FEFF: every writer of the compiled document writes
// it as the escape "\uFEFF" inside double quotes, never raw.
TEST(QuotedText, EveryWriterEscapesTheByteOrderMarkAlike) {
  const std::string text = "a" + utf8(0xFEFF) + "b";
  for (const Writer& writer : writers()) {
    auto response = compile_configuration(writer.request(text));
    ASSERT_TRUE(response.ok()) << writer.name << ": " << response.error().message;
    const std::string& yaml = response.value().yaml;
    EXPECT_EQ(yaml.find(utf8(0xFEFF)), std::string::npos) << writer.name << "\n" << yaml;
    EXPECT_NE(yaml.find("a\\uFEFFb"), std::string::npos) << writer.name << "\n" << yaml;
  }
}

}  // namespace
}  // namespace vx::compiler
