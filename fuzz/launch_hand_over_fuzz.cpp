// What a second instance can send the primary: a hand-over payload (the first
// four bytes give the marker) and command-line arguments. A decoded URL is
// valid UTF-8, and only URLs the scheme rule accepts are picked.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"
#include "platform/single_instance.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.size() >= 4) {
    std::uint32_t marker = static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
                           static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
    auto url = vx::platform::decode_hand_over_payload(marker, bytes.substr(4));
    if (url && !vx::is_valid_utf8(*url)) std::abort();
    if (url) {
      auto frame = vx::platform::encode_hand_over(*url);
      auto again = vx::platform::decode_hand_over_payload(vx::platform::kHandOverMarker, std::string_view(frame).substr(8));
      if (!again || *again != *url) std::abort();
    }
  }
  std::vector<std::string> arguments;
  std::string current;
  for (char c : bytes) {
    if (c == '\0') {
      arguments.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  arguments.push_back(current);
  auto picked = vx::platform::pick_launch_url(arguments);
  if (!picked.empty() && !vx::platform::check_launch_url_scheme(picked)) std::abort();
  auto waited = vx::platform::wait_argument(arguments, 4321);
  if (waited && (*waited <= 0 || *waited == 4321)) std::abort();
  return 0;
}
