#pragma once
// The configuration compiler: one compile request (JSON text) in, the proxy
// core's YAML document out. Every call is a function of its argument; nothing
// is kept between calls.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace vx::compiler {

using Json = nlohmann::ordered_json;

// Only the proxies import produces field errors; the numbers are shared with
// the bundle's reading of them.
enum class FieldErrorKind : std::uint8_t {
  kProxiesNotSequence = 1,
  kUnsupportedType = 2,
  kInvalidEntry = 3,
  kUnsupportedValue = 4,
};

// The error of every stage. A field error's message already names its path.
struct CompileError {
  enum class Kind : std::uint8_t { kMessage, kField };

  Kind kind = Kind::kMessage;
  std::string message;
  std::optional<std::string> field_path;
  FieldErrorKind field_kind = FieldErrorKind::kInvalidEntry;

  static CompileError from_text(std::string text) { return CompileError{Kind::kMessage, std::move(text), {}, {}}; }
  static CompileError field(std::optional<std::string> path, FieldErrorKind kind, std::string text) {
    return CompileError{Kind::kField, std::move(text), std::move(path), kind};
  }
  bool is_field() const { return kind == Kind::kField; }
  bool operator==(const CompileError&) const = default;
};

template <typename T>
using CompileResult = vx::Result<T, CompileError>;
using CompileStatus = vx::Result<void, CompileError>;

inline CompileError compile_error_from_text(std::string_view text) {
  return CompileError::from_text(std::string(text));
}

struct SelectionNode {
  std::string node_id;
  std::string proxy_name;
  bool operator==(const SelectionNode&) const = default;
};

// The selection of a selection plan, handed back in the compile answer.
struct Selection {
  std::string group_name;
  std::string preferred_node_id;
  std::vector<SelectionNode> nodes;
  bool operator==(const Selection&) const = default;
};

struct HealthCheck {
  std::string url;
  std::uint64_t interval_ms = 0;
  std::optional<std::uint64_t> timeout_ms;
};

struct FailoverSettings {
  std::uint64_t fail_threshold = 0;
  std::uint64_t success_threshold = 0;
  std::uint64_t switch_cooldown_ms = 1;
};

// The default group of a proxy configuration that names no proxy groups.
struct DefaultGroup {
  enum class Kind : std::uint8_t { kSelect, kUrlTest, kFallback };
  Kind kind = Kind::kSelect;
  std::optional<HealthCheck> health_check;
  std::optional<FailoverSettings> failover;
};

// How a compiled remote document routes traffic.
struct RoutingInspection {
  struct Proxy {
    std::string name;
    std::optional<std::string> server;
    std::optional<std::uint16_t> port;
  };
  struct Group {
    std::string name;
    std::string type;
    std::vector<std::string> members;
    bool visible = true;
  };
  struct Resource {
    std::string name;
    std::string url;
    std::string behavior;
    std::string format;
    std::string proxy;
    std::uint64_t interval = 0;
    std::optional<std::string> expires_at;
    std::optional<std::string> etag;
  };

  std::string digest;
  std::optional<std::string> default_target;
  std::vector<Proxy> proxies;
  std::vector<Group> groups;
  std::vector<Resource> resources;
  // std::map<std::string> orders keys byte by byte, a key before its extensions.
  std::map<std::string, std::string> selections;
  std::vector<std::string> diagnostics;
};

struct CompileResponse {
  std::string yaml;
  std::optional<Selection> selection;
  std::optional<RoutingInspection> routing;
};

// The entry: request text in, compact answer JSON out.
CompileResult<std::string> compile_vpn_configuration(std::string_view request_text);

// Picks the configuration source of a read request and compiles it.
CompileResult<CompileResponse> compile_configuration(const Json& request);

// Compact JSON of an answer and of an inspection, with the compiler's escaping.
std::string write_compile_response(const CompileResponse& response);
void write_routing_inspection(const RoutingInspection& inspection, std::string& out);

// The configuration tool entries behind the module's other methods.
CompileResult<std::string> inspect_remote_yaml(std::string_view request_text);
CompileResult<std::string> decode_shadowsocks_uris(std::string_view request_text);

}  // namespace vx::compiler
