#pragma once
// The "type" spellings of the tagged configuration entries, in variant order
// (config.h's OutboundKind, GroupKind, ProviderKind, InboundKind). The document reader
// selects kinds with them and the kind readers name them in their messages.

#include <cstddef>
#include <string_view>

namespace vx::config {

inline constexpr std::string_view kOutboundKindNames[] = {"direct", "reject", "relay-node", "ss",     "ssr",
                                                          "socks5", "http",   "anytls",     "trojan", "vmess",
                                                          "vless",  "tuic",   "hysteria2",  "ssh",    "shadowquic",
                                                          "dns"};
inline constexpr std::string_view kGroupKindNames[] = {"relay", "url-test", "fallback", "load-balance", "smart",
                                                       "select"};
inline constexpr std::string_view kProviderKindNames[] = {"http", "file", "inline"};
inline constexpr std::string_view kInboundProviderKindNames[] = {"http", "file"};
// Thirteen spellings of ten listener kinds; kInboundKindVariant maps each to its kind.
inline constexpr std::string_view kInboundKindNames[] = {"http",         "socks",       "mixed",  "tunnel",
                                                         "relay",        "shadowsocks", "shadowsocks-r",
                                                         "shadowsocksr", "ssr",         "anytls", "hysteria2",
                                                         "shadow-quic",  "shadowquic"};
inline constexpr std::size_t kInboundKindVariant[] = {0, 1, 2, 3, 4, 5, 6, 6, 6, 7, 8, 9, 9};

}  // namespace vx::config
