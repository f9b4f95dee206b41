// Share links and their decoders never crash; a URL that parses serializes to
// a text that parses again to the same serialization, and reading it into the
// room of the inputs before gives what a fresh reading gives (so do form
// pairs); decoded texts are UTF-8; a record is one JSON object of UTF-8 text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "config/compiler/share_links.h"
#include "common/url.h"

#include <nlohmann/json.hpp>

// A record's text is one JSON object and its name is UTF-8.
bool record_reads_back(const vx::compiler::ShareLinkRecord& record) {
  return vx::is_valid_utf8(record.name) &&
         nlohmann::json::accept(vx::compiler::share_link_record_json(record));
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  using namespace vx;
  using namespace vx::compiler;
  switch (selector % 6) {
    case 0: {
      auto url = parse_url(text);
      static Url reused;
      if (parse_url_into(text, reused) != url.has_value()) std::abort();
      if (url) {
        auto again = parse_url(url->href());
        if (!again || again->href() != url->href()) std::abort();
        if (reused.href() != url->href() || reused.host != url->host || reused.port != url->port) std::abort();
        (void)query_value(*url, "plugin");
      }
      static FormPairs pairs;
      pairs.assign(text);
      auto fresh = parse_form_urlencoded(text);
      if (fresh.size() != pairs.size()) std::abort();
      for (std::size_t i = 0; i < fresh.size(); ++i) {
        if (fresh[i].first != pairs.name(i) || fresh[i].second != pairs.value(i)) std::abort();
        if (!vx::is_valid_utf8(pairs.name(i)) || !vx::is_valid_utf8(pairs.value(i))) std::abort();
      }
      break;
    }
    case 1: {
      auto decoded = decode_base64_text(text);
      if (decoded && !vx::is_valid_utf8(*decoded)) std::abort();
      auto percent = percent_decode_strict(text);
      if (percent && !vx::is_valid_utf8(*percent)) std::abort();
      break;
    }
    case 2:
      (void)parse_ss_uri(text);
      (void)parse_ss_uri("ss://" + std::string(text));
      break;
    case 3: {
      static const char* kSchemes[] = {"vless", "trojan", "tuic", "hy2", "hysteria2"};
      const char* scheme = kSchemes[(selector / 6) % 5];
      ShareLinkRecord record;
      if (parse_share_uri(std::string(scheme) + "://" + std::string(text), scheme, record) &&
          !record_reads_back(record)) {
        std::abort();
      }
      break;
    }
    case 4: {
      ShareLinkRecord record;
      if (parse_vmess_link(text, record) && !record_reads_back(record)) std::abort();
      break;
    }
    default:
      (void)text_to_number(text);
      (void)trim_share_text(text);
      break;
  }
  return 0;
}
