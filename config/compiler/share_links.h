#pragma once
// Readers of share links (one-line proxy descriptions such as ss://, vless://,
// vmess://) and the text decoders they share. None of them reports an error:
// an unreadable link gives nothing and the caller decides.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/url.h"
#include "config/compiler/compiler.h"

namespace vx::compiler {

// Lenient base64 (standard or URL-safe, padding optional, white space
// skipped, everything from the first "=" ignored). Bytes that are not UTF-8
// are read as Latin-1, so the result is always text.
std::optional<std::string> decode_base64_text(std::string_view text);
// The same into `bytes`, whose room is kept; false where that gives nothing.
bool decode_base64_text_into(std::string& bytes, std::string_view text);

// The reading of decode_base64_text piece by piece, so a large body can be
// read where it is decoded rather than decoded whole first. The bytes are
// given as decoded: reading those that are not UTF-8 as Latin-1 is the
// caller's, as it concerns the whole text.
class Base64TextReader {
 public:
  explicit Base64TextReader(std::string_view text) : text_(text) {}
  // Decodes up to `most` more bytes of the text into `bytes` from `size` on
  // (growing it as needed, never shrinking it) and moves `size` past them;
  // false where the text is refused.
  bool read(std::string& bytes, std::size_t& size, std::size_t most);
  // The last bytes of a group left unfinished, once the text is read.
  void finish(std::string& bytes, std::size_t& size);
  bool done() const { return pos_ >= text_.size(); }
  // Whether a byte given so far has its top bit set.
  bool wrote_high() const { return (high_ & 0x808080) != 0; }
  // Whether every byte read so far is of is_base64_body_text's alphabet.
  bool plain() const { return plain_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint32_t quad_ = 0;
  std::size_t count_ = 0;
  std::uint32_t high_ = 0;
  bool plain_ = true;
};

// Whether every byte is a base64 symbol of either alphabet, "=", or ASCII
// white space other than the vertical tab: the text of a body that reads as
// base64 links.
bool is_base64_body_text(std::string_view text);

// Percent-decoding that refuses a "%" without two hex digits and results that
// are not UTF-8; "+" stays "+".
std::optional<std::string> percent_decode_strict(std::string_view text);
// The same as a view: of `text` itself when it holds no escape, else of
// `room`, which is written over.
std::optional<std::string_view> percent_decoded_view(std::string_view text, std::string& room);

// The white space of share links (U+0085 and U+180E are not in it).
bool is_share_white_space(char32_t cp);
std::string_view trim_share_text(std::string_view text);

struct SsUri {
  std::optional<std::string> plugin;
  std::string fragment;
  std::string cipher;
  std::string server;
  std::string password;
  std::optional<std::uint16_t> port;
};

std::optional<SsUri> parse_ss_uri(std::string_view link);

// The display name of a link from its "#fragment".
std::string share_link_display_name(std::string_view text, std::string_view fallback);
// The same from the fragment's text after its "#", into `out`.
void assign_share_link_name(std::string& out, std::string_view name, std::string_view fallback);

// Members appended to a JSON object's text in the order they are given, each
// after a comma unless it is the object's first; keys and texts are written
// as json::append_json_text writes them (each sequence that is not UTF-8 as
// U+FFFD).
class JsonMembers {
 public:
  explicit JsonMembers(std::string& out, bool first = true) : out_(out), first_(first) {}
  JsonMembers& text(std::string_view key, std::string_view value);
  JsonMembers& number(std::string_view key, std::uint64_t value);
  JsonMembers& boolean(std::string_view key, bool value);
  // Any value, written as the JSON library writes it.
  JsonMembers& value(std::string_view key, const Json& value);
  // A value already written as JSON text.
  JsonMembers& raw(std::string_view key, std::string_view json);
  // The key and the opening bracket; the caller writes the rest.
  std::string& open(std::string_view key, char bracket);

 private:
  void key(std::string_view key);
  std::string& out_;
  bool first_;
};

// A proxy read from a share link, ready to be written into an answer: its
// display name, which the import may still number, and the JSON text of the
// members after the name, in their order, each led by a comma.
struct ShareLinkRecord {
  std::string name;
  std::string members;
  // The readers' own room, kept from one link to the next.
  Url url;
  FormPairs query;
  std::string decoded;
  std::string second_decoded;
  std::string url_text;
};

// The record as one JSON object, the name first.
std::string share_link_record_json(const ShareLinkRecord& record);

// The readers fill `record` (its room kept from one link to the next) and
// answer whether the link could be read; a record of an unread link holds
// nothing of use.
// vless, trojan, tuic, hysteria2 and hy2 links; `scheme` is the lower-case name.
bool parse_share_uri(std::string_view link, std::string_view scheme, ShareLinkRecord& record);

// ss links.
bool parse_ss_link(std::string_view link, ShareLinkRecord& record);

// The text after "vmess://".
bool parse_vmess_link(std::string_view payload, ShareLinkRecord& record);

// An object with room for `members` members. An ordered object keeps its
// members in a vector whose growth copies them (a pair with a const key does
// not move), so an object that gains large or many members makes room first.
Json json_object_with_room(std::size_t members);
void make_room(Json& object, std::size_t more_members);

std::string json_to_text(const Json& value);
double json_to_number(const Json& value);
double text_to_number(std::string_view text);

}  // namespace vx::compiler
