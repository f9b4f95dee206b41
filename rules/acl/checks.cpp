/*
 * Keeps one process-wide set of ACL text checks behind a mutex, which can be swapped whole and is
 * handed out as a copy. Until a set is installed, three lambdas serve: one cleans a text, one
 * sorts section headers into list or mode, one vets a rule line. Refusals are returned as values
 * that carry the line number.
 */
#include "rules/acl/checks.h"

#include <mutex>

#include "common/utf8.h"

namespace vx::rules {
namespace {

std::mutex& checks_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Callers hold checks_mutex() for as long as they use the reference. The set is built on first
// use, so no static initialisation order matters.
AclContentChecks& installed() {
  static AclContentChecks checks = standin_acl_content_checks();
  return checks;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

NativeError line_error(std::string_view lead, std::size_t line, std::string_view close) {
  return NativeError::message(std::string(lead) + std::to_string(line) + std::string(close));
}

}  // namespace

void set_acl_content_checks(AclContentChecks checks) {
  std::lock_guard guard(checks_mutex());
  installed() = std::move(checks);
}

// The copy lets callers run the checks without the lock, unaffected by a later install.
AclContentChecks acl_content_checks() {
  std::lock_guard guard(checks_mutex());
  return installed();
}

AclContentChecks standin_acl_content_checks() {
  AclContentChecks checks;
  checks.sanitize = [](std::string_view text) {
    std::string out;
    bool first = true;
    std::size_t start = 0;
    while (true) {
      const std::size_t end = text.find('\n', start);
      std::string_view line = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
      line = is_valid_utf8(line) ? trim_unicode_white_space(line) : line;
      const std::string lowered = lower_ascii(line);
      if (lowered != "::ffff:0:0:0:0/1" && lowered != "::ffff:128:0:0:0/1") {
        // A flag, not out.empty(), decides the separator, so a leading blank line survives: "\na"
        // stays "\na".
        if (!first) out += '\n';
        out += line;
        first = false;
      }
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    return out;
  };
  checks.parse_section_header = [](std::string_view header,
                                   std::size_t line) -> Result<AclSectionKind, NativeError> {
    for (std::string_view mode : {"[proxy_all]", "[accept_all]", "[bypass_all]", "[reject_all]", "[final_reject_all]"}) {
      if (header == mode) return AclSectionKind::kMode;
    }
    for (std::string_view list : {"[bypass_list]", "[black_list]", "[proxy_list]", "[white_list]", "[reject_list]",
                                  "[outbound_block_list]"}) {
      if (header == list) return AclSectionKind::kList;
    }
    return line_error("unsupported ACL section header at line ", line, "");
  };
  checks.compile_line = [](std::string_view text, std::size_t line) -> std::optional<NativeError> {
    int depth = 0;
    for (const char c : text) {
      if (static_cast<unsigned char>(c) >= 0x80) return line_error("ACL line ", line, " is not ASCII");
      if (c == '(') ++depth;
      // A stray ')' leaves depth at 0. So "f(a,b)" passes, while "f(a),b" is refused at its comma.
      if (c == ')' && depth > 0) --depth;
      if (c == ',' && depth == 0) return line_error("ACL line ", line, " has a comma outside parentheses");
    }
    return std::nullopt;
  };
  return checks;
}

}  // namespace vx::rules
