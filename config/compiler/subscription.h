#pragma once
// Subscription import: a downloaded subscription body (a document in YAML or
// JSON, share links, or base64 of share links) becomes one cleaned document.

#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"
#include "config/compiler/compiler.h"

namespace vx::compiler {

// Fixed member names the bundle reads.
inline constexpr std::string_view kProxyCountMember = "proxyCount";
inline constexpr std::string_view kUnconvertibleFlagMember = "requiresFullConfiguration";
inline constexpr std::string_view kLinksErrorMember = "linksError";
inline constexpr std::string_view kHealthCheckUrl = "https://www.gstatic.com/generate_204";

inline constexpr std::string_view kDocumentSourceLabel = "Rizav YAML";
inline constexpr std::string_view kLinksSourceLabel = "代理链接订阅";
inline constexpr std::string_view kNoProxiesMessage = "订阅中没有可识别的 Rizav YAML 或代理链接";
inline constexpr std::string_view kNotBase64Message = "subscription is not valid base64";

// Drops what the core cannot run, adds local direct rules and default groups,
// and summarises what was dropped.
Json build_subscription_document(Json document, std::string_view source_label);

// Share links (plain or base64) to the import answer, or a failure message.
CompileResult<Json> parse_subscription_links(std::string_view body);

struct SubscriptionLinks {};
struct SubscriptionUnconvertible {};
using SubscriptionBodyKind = std::variant<Json, SubscriptionLinks, SubscriptionUnconvertible>;

SubscriptionBodyKind classify_subscription_body(std::string_view text);

// The answer text of "parseMobileSubscription", or a failure message.
CompileResult<std::string> import_subscription(std::string_view text);

}  // namespace vx::compiler
