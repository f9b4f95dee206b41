#pragma once
// The browser profiles of the web views and the proxy arguments of a local
// port, built once for all three views: <local data>/VezerUv/WebView2-direct-<port>
// (shared by the bypass view and the general view of one port) and
// <local data>/VezerUv/WebView2-proxy-<key> (every proxy page of one installed
// program). Folders are made private to the user (0700).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/webview/webview.h"

namespace vx::views::webview {

using platform::webview::EngineError;

// "--proxy-server=\"http://127.0.0.1:<port>\" --disable-quic": the quoted form
// of the bypass and general views.
std::string direct_proxy_arguments(std::uint16_t port);

// The general view's profile of `port` (0: the system's settings): under
// the local data folder, or "." without one. The program folder and the
// profile folder are made when they can be; one that cannot be made is left
// to the environment's creation, which fails on its own then. The local
// data folder itself is never made.
std::filesystem::path direct_profile_folder(std::uint16_t port);

// The page views' direct profile of `port` (the bypass view's user-data
// folder), created on the way, the local data folder included. Errors: E_FAIL
// "LOCALAPPDATA is unavailable" without a local data folder; the HRESULT of
// the system error when a folder cannot be made.
Result<std::filesystem::path, EngineError> page_direct_profile_folder(std::uint16_t port);

// The proxy profile named by `key` (the executable-path hash; may be empty),
// made as the page views' direct profile is.
Result<std::filesystem::path, EngineError> proxy_profile_folder(std::string_view key);

// Standard 64-bit FNV-1a over 16-bit units, as unsigned decimal text.
std::string fnv1a64_text(std::u16string_view units);

}  // namespace vx::views::webview
