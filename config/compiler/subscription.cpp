#define PCRE2_CODE_UNIT_WIDTH 8
#include "common/json_writer.h"
#include "config/compiler/subscription.h"

#include <pcre2.h>

#include <boost/unordered/unordered_flat_set.hpp>

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "common/json_reader.h"
#include "common/utf8.h"
#include "config/compiler/share_links.h"
#include "config/compiler/yaml_lines.h"
#include "config/compiler/sources.h"
#include "yaml/yaml_text.h"

namespace vx::compiler {
namespace {

constexpr std::array<std::string_view, 13> kProxyTypes = {"anytls", "direct", "hysteria2", "reject", "shadowquic",
                                                          "socks5", "ss",     "ssh",       "ssr",    "trojan",
                                                          "tuic",   "vless",  "vmess"};
constexpr std::array<std::string_view, 6> kGroupTypes = {"fallback", "load-balance", "relay",
                                                         "select",   "smart",        "url-test"};
constexpr std::array<std::string_view, 19> kRuleTypes = {
    "OR",       "AND",      "NOT",      "GEOIP",       "MATCH",        "DOMAIN",       "GEOSITE",
    "IP-CIDR",  "NETWORK",  "DST-PORT", "IP-CIDR6",    "RULE-SET",     "SRC-PORT",     "SRC-IP-CIDR",
    "DOMAIN-REGEX", "PROCESS-NAME", "PROCESS-PATH", "DOMAIN-SUFFIX", "DOMAIN-KEYWORD"};
constexpr std::array<std::string_view, 6> kLocalDirectRules = {
    "IP-CIDR,127.0.0.0/8,DIRECT,no-resolve",    "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve",
    "IP-CIDR,172.16.0.0/12,DIRECT,no-resolve",  "IP-CIDR,192.168.0.0/16,DIRECT,no-resolve",
    "IP-CIDR6,::1/128,DIRECT,no-resolve",       "IP-CIDR6,fc00::/7,DIRECT,no-resolve"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view text) {
  for (std::string_view entry : table) {
    if (entry == text) return true;
  }
  return false;
}

// The text form of a member: "undefined" when absent.
std::string value_text(const Json* value) {
  if (value == nullptr) return "undefined";
  switch (value->type()) {
    case Json::value_t::string:
      return value->get<std::string>();
    case Json::value_t::array: {
      std::string out;
      bool first = true;
      for (const Json& element : *value) {
        if (!first) out += ',';
        first = false;
        if (!element.is_null()) out += value_text(&element);
      }
      return out;
    }
    case Json::value_t::object:
      return "[object Object]";
    default:
      // As the answer writes it: an integer past 64 bits with its digits.
      return vx::json::compact_json(*value);
  }
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Json take_member(Json& document, std::string_view key) {
  auto it = document.find(key);
  if (it == document.end()) return Json();
  Json value = std::move(*it);
  document.erase(it);
  return value;
}

std::string rule_type(std::string_view rule) {
  std::string_view head = rule.substr(0, rule.find(','));
  std::string type(trim_unicode_white_space(head));
  for (char& c : type) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return type;
}

std::string ignored_warning(std::size_t count, std::string_view what) {
  return "已忽略 " + std::to_string(count) + std::string(what);
}

bool is_link_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

bool has_link_shape(std::string_view line) {
  std::size_t sep = line.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  char first = line[0];
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return false;
  for (std::size_t i = 0; i < sep; ++i) {
    if (!is_link_scheme_char(line[i])) return false;
  }
  return true;
}

// Lines split at LF, a CR before it dropped; no last empty line.
template <typename Visit>
void for_each_line(std::string_view text, Visit&& visit) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    std::size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!visit(line)) return;
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
}

std::size_t count_object_members(const Json& value) {
  std::size_t count = 0;
  if (value.is_object()) {
    count += value.size();
    for (const auto& item : value.items()) count += count_object_members(item.value());
  } else if (value.is_array()) {
    for (const Json& element : value) count += count_object_members(element);
  }
  return count;
}

// Member names in a text that reads as JSON: every string followed by ":".
std::size_t count_member_names(std::string_view text) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
    if (j >= text.size()) break;
    std::size_t k = j + 1;
    while (k < text.size() && (text[k] == ' ' || text[k] == '\t' || text[k] == '\r' || text[k] == '\n')) ++k;
    if (k < text.size() && text[k] == ':') {
      ++count;
      i = k + 1;
    } else {
      i = j + 1;
    }
  }
  return count;
}

// The seven YAML composition patterns as one alternation, compiled once.
const pcre2_code* yaml_feature_patterns() {
  static pcre2_code* code = [] {
    const char* pattern =
        "<<"
        "|(?m:^%(?:TAG|YAML)\\b)"
        "|(?:^|[\\s\\[{,:?])[&*!?]"
        "|(?:^|[\\s\\[{,:?])[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}"
        "|(?:^|[\\s\\[{,:?])(?:[-+]?0[0-9]|[-+]\\.[0-9_]|[-+]?[0-9]{17})"
        "|(?:^|[\\s\\[{,:?])[-+]?(?:[0-9][0-9a-fA-F.xob]*|\\.[0-9]*)_"
        "|(?:^|[\\s\\[{,:?])[-+]?(?:[0-9][0-9.]*|\\.[0-9]+)[eE][-+]?[0-9]";
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                         PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
    if (compiled == nullptr) std::abort();  // a fixed pattern: a fault of the program
    pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE);
    return compiled;
  }();
  return code;
}

bool has_yaml_composition(std::string_view body) {
  const pcre2_code* code = yaml_feature_patterns();
  const std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
  // Without room to match in, or memory to match with, the body is not told
  // apart: the call fails as any other that memory cannot hold, rather than
  // taking the body for one without these features.
  if (data == nullptr) throw std::bad_alloc();
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(body.data()), body.size(), 0, 0, data.get(), nullptr);
  if (rc == PCRE2_ERROR_NOMEMORY) throw std::bad_alloc();
  if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) throw std::runtime_error("YAML composition patterns could not be matched");
  return rc >= 0;
}

constexpr double kMaxSafeInteger = 9007199254740991.0;

bool json_compatible(const yaml::YamlValue& value) {
  using yaml::YamlKind;
  switch (value.kind()) {
    case YamlKind::kTagged:
      return false;
    case YamlKind::kUnsigned:
      return value.as_unsigned() <= 9007199254740991ull;
    case YamlKind::kNegative:
      return value.as_negative() >= -9007199254740991ll;
    case YamlKind::kBigInteger:
      return false;
    case YamlKind::kFloat:
      return std::isfinite(value.as_float()) && std::fabs(value.as_float()) <= kMaxSafeInteger;
    case YamlKind::kSequence:
      for (const auto& item : value.items()) {
        if (!json_compatible(item)) return false;
      }
      return true;
    case YamlKind::kMapping:
      for (const auto& pair : value.pairs()) {
        if (!yaml::drop_tags(pair.first).is_string() || !json_compatible(pair.second)) return false;
      }
      return true;
    default:
      return true;
  }
}

SubscriptionBodyKind document_rule(Json value) {
  const Json* proxies = member(value, "proxies");
  if (proxies == nullptr || !proxies->is_array()) return SubscriptionLinks{};
  if (const Json* dns = member(value, "dns")) {
    if (const Json* policy = member(*dns, "nameserver-policy"); policy != nullptr && policy->is_object() &&
                                                                 policy->size() >= 2) {
      return SubscriptionUnconvertible{};
    }
  }
  return value;
}

}  // namespace

Json build_subscription_document(Json document, std::string_view source_label) {
  if (!document.is_object()) document = Json::object();
  Json warnings = Json::array();

  Json proxies_in = take_member(document, "proxies");
  Json proxies = Json::array();
  std::size_t dropped = 0;
  if (proxies_in.is_array()) {
    for (Json& proxy : proxies_in) {
      if (proxy.is_object() && contains(kProxyTypes, value_text(member(proxy, "type"))) && proxy.contains("type")) {
        proxies.push_back(std::move(proxy));
      } else {
        ++dropped;
      }
    }
  }
  if (dropped != 0) warnings.push_back(ignored_warning(dropped, " 个不受支持的节点"));

  Json groups_in = take_member(document, "proxy-groups");
  Json groups = Json::array();
  dropped = 0;
  if (groups_in.is_array()) {
    for (Json& group : groups_in) {
      if (group.is_object() && group.contains("type") && contains(kGroupTypes, value_text(member(group, "type")))) {
        groups.push_back(std::move(group));
      } else {
        ++dropped;
      }
    }
  }
  if (dropped != 0) warnings.push_back(ignored_warning(dropped, " 个不受支持的策略组"));

  Json rules = Json::array();
  for (std::string_view rule : kLocalDirectRules) rules.push_back(rule);
  if (groups.empty() && !proxies.empty()) {
    Json names = Json::array();
    for (const Json& proxy : proxies) names.push_back(value_text(member(proxy, "name")));
    Json automatic = json_object_with_room(6);
    automatic["name"] = "AUTO";
    automatic["type"] = "url-test";
    automatic["proxies"] = names;
    automatic["url"] = kHealthCheckUrl;
    automatic["interval"] = 300;
    automatic["tolerance"] = 100;
    Json selector = json_object_with_room(3);
    selector["name"] = "PROXY";
    selector["type"] = "select";
    Json members = Json::array({"AUTO"});
    for (Json& name : names) members.push_back(std::move(name));
    members.push_back("DIRECT");
    selector["proxies"] = std::move(members);
    groups.push_back(std::move(automatic));
    groups.push_back(std::move(selector));
    rules.push_back("MATCH,PROXY");
    document.erase("rules");
  } else {
    Json rules_in = take_member(document, "rules");
    if (rules_in.is_array()) {
      dropped = 0;
      for (Json& rule : rules_in) {
        if (rule.is_string() && contains(kRuleTypes, rule_type(rule.get_ref<const std::string&>()))) {
          rules.push_back(std::move(rule));
        } else {
          ++dropped;
        }
      }
      if (dropped != 0) warnings.push_back(ignored_warning(dropped, " 条不受支持的规则"));
    } else {
      rules.push_back("MATCH," + (groups.empty() ? std::string("DIRECT") : value_text(member(groups[0], "name"))));
    }
  }

  std::size_t proxy_count = proxies.size();
  make_room(document, 3);
  document["proxies"] = std::move(proxies);
  document["proxy-groups"] = std::move(groups);
  document["rules"] = std::move(rules);

  Json result = json_object_with_room(3);
  result["source"] = source_label;
  result[std::string(kProxyCountMember)] = proxy_count;
  result["warnings"] = std::move(warnings);
  Json answer = json_object_with_room(2);
  answer["document"] = std::move(document);
  answer["result"] = std::move(result);
  return answer;
}

namespace {

// How a proxy name has been used: as the base of that many names, and whether
// it was given out itself. One word, so a book's entry is three.
struct NameUse {
  std::size_t count : 63 = 0;
  bool given : 1 = false;
};

// Every name given out, generated ones included, so a later link literally
// named "X (2)" cannot collide with the second "X". The names and their uses
// stand in the order they were given; the set holds only their positions, so
// the set of a subscription of many thousand links stays in the processor's
// cache, and a name that is new (most are) is told from its hash without
// looking at the others.
class NameBook {
 public:
  NameBook() : positions_(0, Hash{this}, Equal{this}) {}
  // The set's functions point here.
  NameBook(const NameBook&) = delete;
  NameBook& operator=(const NameBook&) = delete;

  // The use of `name`, or null for a name not given out.
  NameUse* find(std::string_view name) {
    auto at = positions_.find(Lookup{name, boost::hash<std::string_view>()(name)});
    return at == positions_.end() ? nullptr : &entries_[*at].use;
  }
  // The use of `name`, none yet when it is new. A later new name may move it.
  NameUse& use(std::string_view name) {
    const std::size_t hash = boost::hash<std::string_view>()(name);
    auto at = positions_.find(Lookup{name, hash});
    return at == positions_.end() ? insert(name, hash) : entries_[*at].use;
  }
  void reserve(std::size_t count) {
    entries_.reserve(count);
    positions_.reserve(count);
  }
  void clear() {
    text_.clear();
    entries_.clear();
    positions_.clear();
  }
  std::size_t size() const { return entries_.size(); }

 private:
  NameUse& insert(std::string_view name, std::size_t hash) {
    text_.append(name);
    entries_.push_back(Entry{text_.size(), hash, NameUse{}});
    positions_.insert(entries_.size() - 1);
    return entries_.back().use;
  }

  // A name's text ends at `end` and starts where the one before it ends.
  struct Entry {
    std::size_t end;
    std::size_t hash;
    NameUse use;
  };
  struct Lookup {
    std::string_view text;
    std::size_t hash;
  };
  std::string_view text_of(std::size_t position) const {
    const std::size_t start = position == 0 ? 0 : entries_[position - 1].end;
    return std::string_view(text_).substr(start, entries_[position].end - start);
  }
  struct Hash {
    using is_transparent = void;
    const NameBook* book;
    std::size_t operator()(std::size_t position) const { return book->entries_[position].hash; }
    std::size_t operator()(const Lookup& name) const { return name.hash; }
  };
  struct Equal {
    using is_transparent = void;
    const NameBook* book;
    bool operator()(std::size_t a, std::size_t b) const { return a == b; }
    bool operator()(const Lookup& name, std::size_t position) const {
      return book->entries_[position].hash == name.hash && book->text_of(position) == name.text;
    }
    bool operator()(std::size_t position, const Lookup& name) const { return (*this)(name, position); }
  };

  std::string text_;
  std::vector<Entry> entries_;
  boost::unordered_flat_set<std::size_t, Hash, Equal> positions_;
};

// What a links answer reads and remembers into, apart from the answer.
struct LinksRoom {
  // The names as written, for the two groups that list them.
  std::string names;
  // Held apart, as the book's set points at it.
  std::unique_ptr<NameBook> uses = std::make_unique<NameBook>();
  std::string chosen;
  ShareLinkRecord proxy;

  void clear() {
    names.clear();
    if (uses) {
      uses->clear();
    } else {
      uses = std::make_unique<NameBook>();
    }
  }
  // A large subscription's room is let go rather than held by the thread.
  bool worth_keeping() const { return names.capacity() <= 64 * 1024 && uses->size() <= 1024; }
};

// The room kept by this thread from one answer to the next: most
// subscriptions hold a few links, and making the room of a record, a name
// map and their strings costs more than reading them.
LinksRoom& kept_links_room() {
  static thread_local LinksRoom room;
  return room;
}

// The links answer is what build_subscription_document gives for a document
// of the links' proxies, every one of a supported type: written line by line
// rather than built and then written, as a subscription may hold many
// thousands of links.
class LinksAnswer {
 public:
  // `size` is about the links' text: room is made for an answer twice as
  // large, for a tenth of it in names, which they seldom pass, and in the book
  // for a name every 256 bytes, as links are seldom shorter and a set made
  // twice the size it needs leaves the processor's cache.
  LinksAnswer(std::string& out, std::size_t size)
      : out_(out), start_(out.size()), room_(std::move(kept_links_room())) {
    room_.clear();
    out_.reserve(start_ + size * 2 + 1024);
    out_ += "{\"document\":{\"proxies\":[";
    room_.names.reserve(size / 10 + 64);
    room_.uses->reserve(size / 256 + 16);
    // One record for every link: its room is kept.
    room_.proxy.members.reserve(512);
  }
  ~LinksAnswer() {
    if (room_.worth_keeping()) kept_links_room() = std::move(room_);
  }
  LinksAnswer(const LinksAnswer&) = delete;
  LinksAnswer& operator=(const LinksAnswer&) = delete;

  // A line as for_each_line gives it.
  void line(std::string_view raw_line);
  void lines(std::string_view text) {
    for_each_line(text, [this](std::string_view raw_line) {
      line(raw_line);
      return true;
    });
  }
  CompileStatus finish();
  // Takes back all that was written.
  void discard() { out_.resize(start_); }

 private:
  std::string& out_;
  const std::size_t start_;
  std::size_t proxy_count_ = 0;
  LinksRoom room_;
};

void LinksAnswer::line(std::string_view raw_line) {
  std::string_view line = trim_share_text(raw_line);
  std::size_t sep = line.find("://");
  if (sep == std::string_view::npos) return;
  char scheme_text[16];
  std::string_view scheme;
  if (sep <= sizeof scheme_text) {
    for (std::size_t i = 0; i < sep; ++i) {
      char c = line[i];
      scheme_text[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    scheme = std::string_view(scheme_text, sep);
  }
  bool read = false;
  if (scheme == "ss") {
    read = parse_ss_link(line, room_.proxy);
  } else if (scheme == "vmess") {
    read = parse_vmess_link(line.substr(sep + 3), room_.proxy);
  } else if (scheme == "vless" || scheme == "trojan" || scheme == "tuic" || scheme == "hysteria2" ||
             scheme == "hy2") {
    read = parse_share_uri(line, scheme, room_.proxy);
  }
  if (!read) return;
  // An empty name is numbered by the proxies written before it.
  ShareLinkRecord& proxy = room_.proxy;
  NameBook& uses = *room_.uses;
  if (proxy.name.empty()) proxy.name = "Proxy " + std::to_string(proxy_count_ + 1);
  const std::string& base = proxy.name;
  NameUse& use = uses.use(base);
  // Most names are given once: written as they are, without a copy.
  std::string_view given_name = base;
  if (use.count > 0 || use.given) {
    std::size_t count = use.count;
    while (true) {
      count = std::max<std::size_t>(count, 1) + 1;
      room_.chosen = base + " (" + std::to_string(count) + ")";
      const NameUse* taken = uses.find(room_.chosen);
      if (taken == nullptr || !taken->given) break;
    }
    use.count = count;
    // The book may move its entries here: `use` is not read again.
    uses.use(room_.chosen).given = true;
    given_name = room_.chosen;
  } else {
    use.count = 1;
    use.given = true;
  }
  if (proxy_count_ != 0) {
    out_ += ',';
    room_.names += ',';
  }
  out_ += "{\"name\":";
  const std::size_t name_start = out_.size();
  vx::json::append_json_text(out_, given_name);
  room_.names.append(out_, name_start, std::string::npos);
  out_ += proxy.members;
  out_ += '}';
  ++proxy_count_;
}

CompileStatus LinksAnswer::finish() {
  if (proxy_count_ == 0) {
    discard();
    return compile_error_from_text(kNoProxiesMessage);
  }
  out_ += "],\"proxy-groups\":[{";
  JsonMembers automatic(out_);
  automatic.text("name", "AUTO").text("type", "url-test");
  automatic.open("proxies", '[').append(room_.names).push_back(']');
  automatic.text("url", kHealthCheckUrl).number("interval", 300).number("tolerance", 100);
  out_ += "},{";
  JsonMembers selector(out_);
  selector.text("name", "PROXY").text("type", "select");
  selector.open("proxies", '[').append("\"AUTO\",").append(room_.names).append(",\"DIRECT\"]");
  out_ += "}],\"rules\":[";
  for (std::string_view rule : kLocalDirectRules) {
    vx::json::append_json_text(out_, rule);
    out_ += ',';
  }
  out_ += "\"MATCH,PROXY\"]},\"result\":{";
  JsonMembers(out_).text("source", kLinksSourceLabel).number(kProxyCountMember, proxy_count_).open("warnings", '[');
  out_ += "]}}";
  return CompileStatus();
}

// The links answer of a base64 body, decoded a piece at a time and read by
// the lines each piece completes, so neither the decoded text nor a pass over
// it is held apart. With `plain_only`, nothing (and nothing written) once a
// byte is met that is_base64_body_text refuses.
std::optional<CompileStatus> write_base64_links(std::string_view text, std::string& out, bool plain_only) {
  // Input bytes a piece: their decoded lines stay in the processor's cache
  // while they are read.
  constexpr std::size_t kPiece = 64 * 1024;
  Base64TextReader reader(text);
  {
    // Made once the first piece is read, so a body that is no base64 costs
    // no room.
    std::optional<LinksAnswer> answer;
    std::string piece;
    // The bytes of `piece` not yet read as lines, from the start of a line.
    std::size_t held = 0;
    bool whole = false;
    do {
      const bool read = reader.read(piece, held, kPiece);
      if ((plain_only && !reader.plain()) || !read) {
        if (answer) answer->discard();
        if (plain_only && !reader.plain()) return std::nullopt;
        return compile_error_from_text(kNotBase64Message);
      }
      if (!answer) answer.emplace(out, text.size() / 4 * 3);
      const std::size_t last = std::string_view(piece.data(), held).rfind('\n');
      if (last == std::string_view::npos) continue;
      const std::size_t ready = last + 1;
      // Bytes that are not UTF-8 turn the whole text into Latin-1.
      whole = reader.wrote_high() && !is_valid_utf8(std::string_view(piece.data(), ready));
      if (whole) break;
      answer->lines(std::string_view(piece.data(), ready));
      std::memmove(piece.data(), piece.data() + ready, held - ready);
      held -= ready;
    } while (!reader.done());
    if (!whole) {
      reader.finish(piece, held);
      whole = reader.wrote_high() && !is_valid_utf8(std::string_view(piece.data(), held));
      if (!whole) {
        answer->lines(std::string_view(piece.data(), held));
        return answer->finish();
      }
    }
    answer->discard();
  }
  // Rare: read again whole, as the Latin-1 reading concerns all of it.
  if (plain_only && !is_base64_body_text(text)) return std::nullopt;
  std::string decoded;
  if (!decode_base64_text_into(decoded, text)) return compile_error_from_text(kNotBase64Message);
  LinksAnswer answer(out, decoded.size());
  answer.lines(decoded);
  return answer.finish();
}

CompileStatus write_subscription_links(std::string_view body, std::string& out) {
  std::string_view trimmed = trim_share_text(body);
  if (trimmed.find("://") == std::string_view::npos) return *write_base64_links(trimmed, out, false);
  LinksAnswer answer(out, trimmed.size());
  answer.lines(trimmed);
  return answer.finish();
}

std::string_view without_byte_order_mark(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
}

}  // namespace

CompileResult<Json> parse_subscription_links(std::string_view body) {
  std::string text;
  VX_TRY(write_subscription_links(body, text));
  return Json::parse(text);
}

SubscriptionBodyKind classify_subscription_body(std::string_view text) {
  std::string_view body = without_byte_order_mark(text);
  if (body.empty() || is_base64_body_text(body)) return SubscriptionLinks{};

  bool all_links = true;
  for_each_line(body, [&](std::string_view raw_line) {
    std::string_view line = is_valid_utf8(raw_line) ? trim_unicode_white_space(raw_line) : raw_line;
    if (line.empty() || line.front() == '#') return true;
    if (!has_link_shape(line)) {
      all_links = false;
      return false;
    }
    return true;
  });
  if (all_links) return SubscriptionLinks{};

  auto json = vx::json::parse_json_document(body, compiler_json_reader_options_keeping_integers());
  if (json.ok() && !holds_past_double_range(json.value())) {
    if (count_object_members(json.value()) != count_member_names(body)) return SubscriptionUnconvertible{};
    return document_rule(std::move(json).value());
  }
  if (has_yaml_composition(body)) return SubscriptionUnconvertible{};
  // A mapping that names a key twice does not read as one value: one of
  // the two would be dropped without a word (a second "proxies" list would
  // take the place of the first).
  yaml::YamlKeyShape shape;
  auto yaml = yaml::parse_yaml_text(body, yaml::YamlLimits{}, shape);
  if (!yaml.ok() || !yaml::check_no_duplicate_entries(yaml.value(), shape).ok()) return SubscriptionUnconvertible{};
  const yaml::YamlValue& root = yaml.value();
  const yaml::YamlValue* proxies = root.is_mapping() ? root.find("proxies") : nullptr;
  if (proxies == nullptr || !yaml::drop_tags(*proxies).is_sequence()) return SubscriptionLinks{};
  if (!json_compatible(root)) return SubscriptionUnconvertible{};
  return document_rule(yaml_to_json(root));
}

CompileResult<std::string> import_subscription(std::string_view text) {
  std::string out;
  // The usual body, base64 links, is told as it is decoded: its bytes are
  // not looked through once more first.
  if (auto written = write_base64_links(without_byte_order_mark(text), out, true)) {
    VX_TRY(std::move(*written));
    return out;
  }
  SubscriptionBodyKind kind = classify_subscription_body(text);
  if (auto* document = std::get_if<Json>(&kind)) {
    out = vx::json::compact_json(build_subscription_document(std::move(*document), kDocumentSourceLabel));
  } else if (std::holds_alternative<SubscriptionLinks>(kind)) {
    VX_TRY(write_subscription_links(text, out));
  } else {
    out += '{';
    JsonMembers answer(out);
    answer.boolean(kUnconvertibleFlagMember, true);
    std::string links;
    auto written = write_subscription_links(text, links);
    if (written.ok()) {
      answer.raw("links", links);
    } else {
      answer.text(kLinksErrorMember, written.error().message);
    }
    out += '}';
  }
  return out;
}

}  // namespace vx::compiler
