#pragma once
// Text rules shared by the engine's parts: domain keys, address texts and
// the trims the C entries apply.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "common/ip_text.h"
#include "common/utf8.h"

namespace vx::dns {

// Unicode White_Space trimmed at both ends, then full Unicode lower-casing
// (root locale). Keys the preferred server, the backoff map and the cache.
std::string domain_key(std::string_view domain);


}  // namespace vx::dns
