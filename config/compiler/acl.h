#pragma once
// ACL files: sections that proxy, bypass or reject traffic, one rule per line.
// ACL text comes from outside (downloads, files the user picks): it is
// sanitised, read and compiled line by line, and every refusal names its line.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/compiler/section_writers.h"

namespace vx::compiler {

enum class AclList { Bypass, Proxy, Reject };

struct AclHeader {
  bool is_mode = false;
  AclList list = AclList::Proxy;  // for a list header
  RuleAction mode_action = RuleAction::Proxy;  // for a mode header
};

enum class AclEntryKind { ExactDomain, SuffixDomain, Pattern, IpRange, GeoIpCode, GeoSiteName, Process };

struct AclEntry {
  AclEntryKind kind = AclEntryKind::Pattern;
  int family = 0;  // 4 or 6 for IpRange
  std::string text;

  bool operator==(const AclEntry&) const = default;
};

// The header trimmed and ASCII lower-cased by the caller.
CompileResult<AclHeader> parse_acl_section_header(std::string_view header, std::size_t line_number);
// The line trimmed by the caller.
CompileResult<AclEntry> compile_acl_line(std::string_view line, std::size_t line_number);

struct AclSection {
  AclList list;
  std::vector<AclEntry> entries;
};

struct AclDocument {
  std::vector<AclSection> sections;  // in document order, one per list header met
  std::optional<RuleAction> mode;    // the last mode header
};

// Reads sanitised ACL text; the first refusal ends the reading.
CompileResult<AclDocument> read_acl_document(std::string_view text);
// The rules of the document for the rules section: bypass entries go DIRECT,
// proxy entries PROXY, reject entries REJECT; the final action is the last
// mode header's, PROXY without one.
CompiledAcl compile_acl_document(const AclDocument& document);
CompileResult<CompiledAcl> compile_acl_text(std::string_view sanitised_text);

std::string sanitize_acl_text(std::string_view text);
// compile_acl_text(sanitize_acl_text(text)), in one pass over the lines
// without the sanitised text written out between.
CompileResult<CompiledAcl> sanitize_and_compile_acl_text(std::string_view text);

}  // namespace vx::compiler
