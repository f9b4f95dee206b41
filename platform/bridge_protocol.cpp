#include "platform/bridge_protocol.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <bit>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <utility>

#include "common/ecmascript.h"
#include "common/json_dispose.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/utf8.h"

namespace vx::platform {

namespace {

BridgeRequestError bad(std::string message, std::optional<std::uint64_t> id = std::nullopt) {
  return BridgeRequestError{make_error(std::string(modules::kBadMessage), std::move(message)), id, {}};
}

std::uint32_t read_u32(const char* at) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(at);
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

void write_u32(char* at, std::uint64_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// Where the next frame or part may start at or after `from`: its magic, or
// the last three bytes, which may begin one.
std::size_t next_magic(std::string_view bytes, std::size_t from) {
  constexpr std::string_view kPrefix = "VXB";  // both magics, in memory order
  for (auto at = bytes.find(kPrefix, from); at != std::string_view::npos; at = bytes.find(kPrefix, at + 1)) {
    if (at + kPrefix.size() == bytes.size()) return at;
    const char kind = bytes[at + kPrefix.size()];
    if (kind == '1' || kind == 'P') return at;
  }
  return bytes.size() - std::min<std::size_t>(bytes.size() - from, kPrefix.size());
}

// A refusal's text, made in place: the reader refuses a frame without
// asking for memory, so a frame refused for want of it is still named.
class Reason {
 public:
  Reason& operator<<(std::string_view text) {
    const std::size_t take = std::min(text.size(), text_.size() - size_);
    std::memcpy(text_.data() + size_, text.data(), take);
    size_ += take;
    return *this;
  }
  Reason& operator<<(std::uint64_t number) {
    const auto written = std::to_chars(text_.data() + size_, text_.data() + text_.size(), number);
    if (written.ec == std::errc()) size_ = static_cast<std::size_t>(written.ptr - text_.data());
    return *this;
  }
  std::string_view view() const { return {text_.data(), size_}; }

 private:
  std::array<char, 96> text_{};
  std::size_t size_ = 0;
};

Reason overlong_reason(std::uint64_t size, std::size_t limit) {
  Reason reason;
  reason << "message of " << size << " bytes is longer than the limit of " << std::uint64_t{limit} << " bytes";
  return reason;
}

constexpr std::string_view kPartsMakeNoFrame = "message parts do not make one message";

// A frame of `size` bytes past its header that the host has no memory for.
Reason unheld_reason(std::uint64_t size) {
  Reason reason;
  reason << "message of " << size << " bytes cannot be held";
  return reason;
}

// Room for `size` bytes in `text`, asked for as it is (a reserve past the
// capacity would double it); false when the system has none.
bool make_room(std::string& text, std::size_t size) {
  if (text.capacity() >= size) return true;
  try {
    std::string larger;
    larger.reserve(size);
    larger.append(text);
    text.swap(larger);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// The message of the frame whose first bytes are `prefix`, when they hold it whole.
std::string_view message_in(std::string_view prefix) {
  if (prefix.size() < kBridgeHeaderSize || read_u32(prefix.data()) != kBridgeMagic) return {};
  const std::size_t length = read_u32(prefix.data() + 12);
  if (prefix.size() - kBridgeHeaderSize < length) return {};
  return prefix.substr(kBridgeHeaderSize, length);
}

// ---- Writing JSON -------------------------------------------------------------------

// Native text that is not UTF-8 must not end the channel: it is written with
// U+FFFD for each bad sequence.
void append_string(std::string& out, std::string_view text) {
  if (find_utf8_fault(text)) {
    json::append_json_string(out, utf8_lossy(text));
  } else {
    json::append_json_string(out, text);
  }
}

// From this length a string of a value crosses in the binary block, in a
// form the runtime makes a string of at once instead of reading it out of
// JSON: ASCII as its bytes (one byte a character), any other text as UTF-16,
// the runtime's own form for it, which it takes far faster than UTF-8.
constexpr std::size_t kTextBlockMin = 16 * 1024;

// Room for a long text's UTF-16. The allocator maps a block past 32 MiB
// afresh for each allocation and faults in every page of it (a 16 MiB
// text's UTF-16 is past that), so the largest such room is kept for the next
// one. While it waits its pages are left to the kernel to take back under
// memory pressure (MADV_FREE); those still there are reused without a fault.
constexpr std::size_t kKeptRoomBytes = 32 * 1024 * 1024;

struct KeptRoom {
  std::mutex mutex;
  char16_t* units = nullptr;
  std::size_t size = 0;
};

KeptRoom& kept_room() {
  static auto* room = new KeptRoom;  // never destroyed: frames may end after static destruction starts
  return *room;
}

// Null when the system has no room for them: the conversion only makes the
// text quicker to take, so the text then stays in the JSON instead.
ConvertedText room_for_units(std::size_t count) {
  if (count * sizeof(char16_t) < kKeptRoomBytes) {
    return ConvertedText(new (std::nothrow) char16_t[count], ConvertedTextRelease{});
  }
  KeptRoom& room = kept_room();
  {
    std::lock_guard lock(room.mutex);
    if (room.units != nullptr && room.size >= count) {
      return ConvertedText(std::exchange(room.units, nullptr), ConvertedTextRelease{std::exchange(room.size, 0)});
    }
  }
  void* block = ::mmap(nullptr, count * sizeof(char16_t), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return ConvertedText(nullptr, ConvertedTextRelease{});
  return ConvertedText(static_cast<char16_t*>(block), ConvertedTextRelease{count});
}

template <typename Number>
void append_chars(std::string& out, Number number) {
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
  out.append(buffer, ec == std::errc() ? static_cast<std::size_t>(end - buffer) : 0);
}

struct JsonWriter {
  static constexpr std::string_view kBufferTag = "\\u0000ab";
  static constexpr std::string_view kTextTag = "\\u0000tx";

  std::string& out;
  std::vector<std::string_view>* binary;
  // Where texts converted for the block are kept while the frame lives;
  // without it strings stay in the JSON.
  std::shared_ptr<std::deque<ConvertedText>>* converted = nullptr;
  std::size_t binary_size = 0;
  bool wrote_binary = false;

  // {"<tag>":[offset,length(,form)]} in the JSON, the bytes in the block.
  void place(std::string_view tag, std::string_view bytes, std::string_view form = {}) {
    out += "{\"";
    out += tag;
    out += "\":[";
    append_chars(out, binary_size);
    out.push_back(',');
    append_chars(out, bytes.size());
    if (!form.empty()) {
      out += ",\"";
      out += form;
      out.push_back('"');
    }
    out += "]}";
    binary->push_back(bytes);
    binary_size += bytes.size();
    wrote_binary = true;
  }

  void pad() {
    static constexpr char kPad = 0;
    binary->emplace_back(&kPad, 1);
    ++binary_size;
  }

  void value(const Json& item) {
    switch (item.type()) {
      case Json::value_t::null:
      case Json::value_t::discarded:  // an undefined element, as JSON.stringify writes it
        out += "null";
        return;
      case Json::value_t::boolean:
        out += item.get<bool>() ? "true" : "false";
        return;
      case Json::value_t::number_unsigned:
        append_chars(out, item.get<std::uint64_t>());
        return;
      case Json::value_t::number_integer:
        append_chars(out, item.get<std::int64_t>());
        return;
      case Json::value_t::number_float: {
        const double number = item.get<double>();
        out += std::isfinite(number) ? js_number_to_string(number) : "null";
        return;
      }
      case Json::value_t::string: {
        const auto& text = item.get_ref<const std::string&>();
        if (binary == nullptr || converted == nullptr || text.size() < kTextBlockMin) {
          append_string(out, text);
          return;
        }
        if (ascii_prefix_length(text) == text.size()) return place(kTextTag, text, "latin1");
        // Checked as it is converted: text that is not UTF-8 stays in the
        // JSON, where it is written with U+FFFD.
        auto units = room_for_units(text.size());
        const auto count = units ? utf8_to_utf16_valid(text, units.get()) : std::nullopt;
        if (!count) {
          append_string(out, text);
          return;
        }
        static_assert(std::endian::native == std::endian::little, "UTF-16 crosses little-endian");
        if (binary_size % 2 != 0) pad();  // the runtime reads UTF-16 where it lies
        if (!*converted) *converted = std::make_shared<std::deque<ConvertedText>>();
        const char16_t* kept = (*converted)->emplace_back(std::move(units)).get();
        return place(kTextTag, std::string_view(reinterpret_cast<const char*>(kept), 2 * *count), "utf16le");
      }
      case Json::value_t::binary: {
        const auto& bytes = item.get_binary();
        if (binary == nullptr) {
          out += "null";
          return;
        }
        place(kBufferTag, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        return;
      }
      case Json::value_t::array: {
        out.push_back('[');
        bool first = true;
        for (const auto& element : item) {
          if (!first) out.push_back(',');
          first = false;
          value(element);
        }
        out.push_back(']');
        return;
      }
      case Json::value_t::object: {
        out.push_back('{');
        bool first = true;
        for (const auto& [key, member] : item.items()) {
          if (member.is_discarded()) continue;  // an undefined member, left out as JSON.stringify does
          if (!first) out.push_back(',');
          first = false;
          append_string(out, key);
          out.push_back(':');
          value(member);
        }
        out.push_back('}');
        return;
      }
    }
  }
};

// Builds one frame for the runtime: the message's members are written in
// order, values through the writer so their ArrayBuffers join the block.
class FrameBuilder {
 public:
  explicit FrameBuilder(std::uint64_t id) : id_(id), writer_{frame_.head, &frame_.binary, &frame_.texts} {
    frame_.head.assign(kBridgeHeaderSize, '\0');
    frame_.head.push_back('{');
  }

  FrameBuilder& text(std::string_view key, std::string_view value) {
    open(key);
    append_string(frame_.head, value);
    return *this;
  }
  FrameBuilder& raw(std::string_view key, std::string_view json) {
    open(key);
    frame_.head += json;
    return *this;
  }
  FrameBuilder& number(std::string_view key, std::int64_t value) {
    open(key);
    append_chars(frame_.head, value);
    return *this;
  }
  // Left out when undefined.
  FrameBuilder& value(std::string_view key, const Json& item) {
    if (item.is_discarded()) return *this;
    open(key);
    writer_.value(item);
    return *this;
  }

  // `values` is what the frame's ArrayBuffers live in; it is kept only when
  // there are some. Moving a value keeps its bytes where they are.
  // The bytes the frame would carry, message and block, when they do not
  // fit one frame; nothing when they do.
  std::optional<std::uint64_t> oversized() const {
    // With the "bin" member finish() adds and the closing brace.
    const std::uint64_t bin = writer_.wrote_binary ? std::string_view(",\"bin\":true").size() : 0;
    const std::uint64_t message = frame_.head.size() + bin + 1 - kBridgeHeaderSize;
    if (fits_one_frame(message, writer_.binary_size)) return std::nullopt;
    return message + writer_.binary_size;
  }

  OutgoingFrame finish(Json* values = nullptr) && {
    if (writer_.wrote_binary) raw("bin", "true");
    frame_.head.push_back('}');
    char* header = frame_.head.data();
    write_u32(header, kBridgeMagic);
    write_u32(header + 4, id_ & 0xffffffffu);
    write_u32(header + 8, id_ >> 32);
    write_u32(header + 12, frame_.head.size() - kBridgeHeaderSize);
    write_u32(header + 16, 0);
    write_u32(header + 20, writer_.binary_size);
    if (!frame_.binary.empty() && values != nullptr) {
      // A frame may be dropped unsent, or sent, while memory is short.
      std::shared_ptr<Json> held(new Json(std::move(*values)), [](Json* value) {
        json::dispose(*value);
        delete value;
      });
      frame_.held = std::move(held);
    }
    return std::move(frame_);
  }

 private:
  void open(std::string_view key) {
    if (frame_.head.size() > kBridgeHeaderSize + 1) frame_.head.push_back(',');
    append_string(frame_.head, key);
    frame_.head.push_back(':');
  }

  std::uint64_t id_;
  OutgoingFrame frame_;
  JsonWriter writer_;
};


// ---- Reading requests ----------------------------------------------------------------

std::optional<std::size_t> read_position(std::string_view text) {
  std::size_t position = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), position);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  return position;
}

std::optional<std::uint64_t> read_count(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  return std::nullopt;
}

// Puts the bytes back in the places of the tagged members; false when a tag
// names bytes the frame does not hold.
bool untag_binary(Json& value, std::string_view binary) {
  if (value.is_object() && value.size() == 1) {
    auto tag = value.find(kArrayBufferTag);
    if (tag != value.end()) {
      if (!tag->is_array() || tag->size() != 2) return false;
      auto offset = read_count((*tag)[0]);
      auto length = read_count((*tag)[1]);
      if (!offset || !length || *offset > binary.size() || *length > binary.size() - *offset) return false;
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(binary.data()) + *offset;
      value = modules::array_buffer(std::vector<std::uint8_t>(bytes, bytes + *length));
      return true;
    }
  }
  if (value.is_structured()) {
    for (auto& item : value) {
      if (!untag_binary(item, binary)) return false;
    }
  }
  return true;
}

std::optional<double> read_metric(const Json& layout, const char* name) {
  auto found = layout.find(name);
  if (found == layout.end()) return 0.0;
  if (!found->is_number()) return std::nullopt;
  double value = found->get<double>();
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

Result<BridgeRequest, BridgeRequestError> read_view_request(Json& message, BridgeRequest request) {
  static const std::map<std::string, ViewOperation, std::less<>> kOperations{
      {"create", ViewOperation::kCreate}, {"update", ViewOperation::kUpdate},   {"mount", ViewOperation::kMount},
      {"unmount", ViewOperation::kUnmount}, {"layout", ViewOperation::kLayout}, {"command", ViewOperation::kCommand},
      {"destroy", ViewOperation::kDestroy}};
  const auto id = request.id;
  auto op = message.find("op");
  if (op == message.end() || !op->is_string()) return bad("view request names no operation", id);
  auto operation = kOperations.find(op->get_ref<const std::string&>());
  if (operation == kOperations.end()) return bad("unknown view operation '" + op->get<std::string>() + "'", id);
  request.view_operation = operation->second;
  auto tag = message.find("tag");
  if (tag == message.end() || !tag->is_number_unsigned() || tag->get<std::uint64_t>() == 0 ||
      tag->get<std::uint64_t>() > 9007199254740991ULL) {
    return bad("view request has no valid tag", id);
  }
  request.view_tag = static_cast<std::int64_t>(tag->get<std::uint64_t>());
  switch (request.view_operation) {
    case ViewOperation::kCreate: {
      auto name = message.find("name");
      if (name == message.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) {
        return bad("view request names no component", id);
      }
      request.module = name->get<std::string>();
      [[fallthrough]];
    }
    case ViewOperation::kUpdate: {
      auto props = message.find("props");
      if (props != message.end()) {
        if (!props->is_object()) return bad("view props are not an object", id);
        request.props = std::move(*props);
      }
      break;
    }
    case ViewOperation::kLayout: {
      auto layout = message.find("layout");
      if (layout == message.end() || !layout->is_object()) return bad("view layout is not an object", id);
      auto x = read_metric(*layout, "x"), y = read_metric(*layout, "y");
      auto width = read_metric(*layout, "width"), height = read_metric(*layout, "height");
      auto scale = layout->contains("pointScaleFactor") ? read_metric(*layout, "pointScaleFactor") : 1.0;
      if (!x || !y || !width || !height || !scale || *width < 0 || *height < 0 || *scale <= 0) {
        return bad("view layout holds a value that is not a valid number", id);
      }
      request.layout = modules::LayoutMetrics{*x, *y, *width, *height, static_cast<float>(*scale)};
      break;
    }
    case ViewOperation::kCommand: {
      auto command = message.find("command");
      if (command == message.end() || !command->is_string()) return bad("view command has no name", id);
      request.method = command->get<std::string>();
      auto arguments = message.find("a");
      if (arguments != message.end()) {
        if (!arguments->is_array()) return bad("arguments are not an array", id);
        request.arguments = std::move(*arguments);
      }
      break;
    }
    default:
      break;
  }
  return request;
}

// "fn": argument positions and the callback ids of the functions there.
std::optional<std::map<std::size_t, std::uint64_t>> read_functions(const Json& message) {
  std::map<std::size_t, std::uint64_t> callbacks;
  auto functions = message.find("fn");
  if (functions == message.end()) return callbacks;
  if (!functions->is_object()) return std::nullopt;
  for (const auto& [key, value] : functions->items()) {
    auto position = read_position(key);
    if (!position || !value.is_number_unsigned()) return std::nullopt;
    callbacks[*position] = value.get<std::uint64_t>();
  }
  return callbacks;
}

// "uf": argument positions and the texts of the errors their values threw
// when the runtime wrote them.
std::optional<std::map<std::size_t, std::string>> read_unwritable(const Json& message) {
  std::map<std::size_t, std::string> faults;
  auto unwritable = message.find("uf");
  if (unwritable == message.end()) return faults;
  if (!unwritable->is_object()) return std::nullopt;
  for (const auto& [key, value] : unwritable->items()) {
    auto position = read_position(key);
    if (!position || !value.is_string()) return std::nullopt;
    faults[*position] = value.get<std::string>();
  }
  return faults;
}

// "tk": argument positions and the names of the members the method takes
// out of them that held a value of another kind.
std::optional<std::map<std::size_t, std::vector<std::string>>> read_untakable(const Json& message) {
  std::map<std::size_t, std::vector<std::string>> members;
  auto untakable = message.find("tk");
  if (untakable == message.end()) return members;
  if (!untakable->is_object()) return std::nullopt;
  for (const auto& [key, names] : untakable->items()) {
    auto position = read_position(key);
    if (!position || !names.is_array()) return std::nullopt;
    for (const auto& name : names) {
      if (!name.is_string()) return std::nullopt;
      members[*position].push_back(name.get<std::string>());
    }
  }
  return members;
}

// "uo": the positions of unwritable arguments that are objects.
std::optional<std::vector<std::size_t>> read_object_faults(const Json& message) {
  std::vector<std::size_t> positions;
  auto objects = message.find("uo");
  if (objects == message.end()) return positions;
  if (!objects->is_array()) return std::nullopt;
  for (const auto& value : *objects) {
    auto position = value.is_number_unsigned() ? std::optional<std::size_t>(value.get<std::size_t>()) : std::nullopt;
    if (!position) return std::nullopt;
    positions.push_back(*position);
  }
  return positions;
}

// Held from the first byte: a read that fails or runs out of memory drops
// what it built without asking for more.
Result<json::Holder<Json>, json::JsonError> read_json(std::string_view text) {
  json::Holder<Json> value;
  json::JsonReader reader(text,
                          json::JsonReaderOptions{.depth_budget = json::depth_budget_for_levels(modules::kValueNestingLevels)});
  if (!reader.read_value(*value) || !reader.finish()) return reader.error();
  return value;
}

// One argument's text; a fault (recorded in `marks`) leaves null in its place.
json::Holder<Json> read_argument(std::size_t position, std::string_view text, bool functions_here, bool tagged,
                   std::string_view binary, modules::ArgumentMarks& marks) {
  if (text.empty()) {
    if (!functions_here) marks.undefined.push_back(position);
    return Json(nullptr);
  }
  if (text == "NaN") return Json(std::numeric_limits<double>::quiet_NaN());
  if (text == "Infinity") return Json(std::numeric_limits<double>::infinity());
  if (text == "-Infinity") return Json(-std::numeric_limits<double>::infinity());
  auto fault = [&](std::string reason) {
    marks.faults.emplace(position, make_error(std::string(modules::kArgumentType),
                                              "argument " + std::to_string(position) + " is not readable: " + reason));
    // Only a container nests, and a tag stands inside one: what fails here
    // is an object or an array.
    if (text.front() == '{' || text.front() == '[') marks.object_faults.push_back(position);
    return Json(nullptr);
  };
  auto value = read_json(text);
  if (!value.ok()) return fault(value.error().text());
  if (tagged && !untag_binary(**value, binary)) return fault("it names bytes its message does not hold");
  return std::move(value).value();
}

}  // namespace

void ConvertedTextRelease::operator()(char16_t* units) const noexcept {
  if (kept_units == 0) {
    delete[] units;
    return;
  }
  (void)::madvise(units, kept_units * sizeof(char16_t), MADV_FREE);
  char16_t* dropped = units;
  std::size_t dropped_size = kept_units;
  {
    KeptRoom& room = kept_room();
    std::lock_guard lock(room.mutex);
    if (room.size < dropped_size) {
      std::swap(room.units, dropped);
      std::swap(room.size, dropped_size);
    }
  }
  if (dropped != nullptr) ::munmap(dropped, dropped_size * sizeof(char16_t));
}

// ---- Frames from the runtime --------------------------------------------------------------

// The skip is over before its refusal is handed out, so a handler that
// throws (its memory ran out too) leaves the reader where the stream is.
void BridgeFrameReader::end_skip(const Handlers& handlers) {
  std::string kept;
  kept.swap(kept_);
  if (skip_refuses_ && handlers.refused) {
    handlers.refused(skipped_id_,
                     (skip_unheld_ ? unheld_reason(skipped_size_) : overlong_reason(skipped_size_, limit_)).view(), kept);
  }
}

std::size_t BridgeFrameReader::lacking_bytes() const {
  const std::size_t available = buffer_.size() - start_;
  if (available < kBridgeHeaderSize) return 0;
  const char* header = buffer_.data() + start_;
  const std::uint32_t magic = read_u32(header);
  std::uint64_t total = 0;
  if (magic == kBridgePartMagic) {
    total = read_u32(header + 12);
  } else if (magic == kBridgeMagic) {
    total = read_u32(header + 12) + static_cast<std::uint64_t>(read_u32(header + 16)) + read_u32(header + 20);
  } else {
    return 0;
  }
  if (total > limit_ || available >= kBridgeHeaderSize + total) return 0;
  return static_cast<std::size_t>(kBridgeHeaderSize + total - available);
}

BridgeFrameReader::BridgeFrameReader(std::size_t limit, std::size_t read_size) : limit_(limit) {
  // Taken once: a read of at most `read_size` bytes then joins the buffer
  // without an allocation of its own.
  buffer_.reserve(read_size + kBridgeHeaderSize);
  join_head_.reserve(kBridgeHeaderSize);
}

void BridgeFrameReader::pass_skipped(std::string_view& data, const Handlers& handlers) {
  while (!data.empty() && (keep_ > 0 || skip_ > 0)) {
    if (keep_ > 0) {
      auto take = static_cast<std::size_t>(std::min<std::uint64_t>(keep_, data.size()));
      if (keep_header_) {
        std::memcpy(kept_header_.data() + kept_header_size_, data.data(), take);
        kept_header_size_ += take;
      } else {
        kept_.append(data.substr(0, take));
      }
      keep_ -= take;
      data.remove_prefix(take);
      if (keep_ == 0 && keep_header_) {
        // The skipped part's frame header is in: its message comes next.
        keep_header_ = false;
        std::uint64_t message = 0;
        if (kept_header_size_ == kBridgeHeaderSize && read_u32(kept_header_.data()) == kBridgeMagic) {
          message = read_u32(kept_header_.data() + 12);
        }
        kept_header_size_ = 0;
        kept_.clear();
        if (message <= skip_ && message <= limit_ && make_room(kept_, message)) {
          keep_ = message;
          skip_ -= message;
        }
      }
    } else {
      auto take = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, data.size()));
      skip_ -= take;
      data.remove_prefix(take);
    }
    if (keep_ == 0 && skip_ == 0) end_skip(handlers);
  }
}

bool BridgeFrameReader::room_for_frame(std::uint64_t total) {
  const std::uint64_t size = kBridgeHeaderSize + total;
  if (start_ + size <= buffer_.capacity()) return true;
  // What was read already goes first, so a frame that fits the room held
  // takes none of its own.
  buffer_.erase(0, start_);
  start_ = 0;
  return make_room(buffer_, static_cast<std::size_t>(size));
}

void BridgeFrameReader::feed(std::string_view data, const Handlers& handlers) {
  pass_skipped(data, handlers);
  if (data.empty()) return;
  // Only what the frame being gathered still lacks joins it, so the buffer
  // never grows past the room reserved for that frame; the rest is read
  // after it.
  if (const std::size_t lacking = lacking_bytes(); lacking > 0 && data.size() > lacking) {
    feed(data.substr(0, lacking), handlers);
    return feed(data.substr(lacking), handlers);
  }
  buffer_.append(data);
  for (;;) {
    const std::size_t available = buffer_.size() - start_;
    if (available < kBridgeHeaderSize) break;
    const char* header = buffer_.data() + start_;
    const std::uint32_t magic = read_u32(header);
    if (magic != kBridgeMagic && magic != kBridgePartMagic) {
      // Not a frame: drop bytes up to the next magic.
      const std::size_t until = next_magic(buffer_, start_ + 1);
      if (handlers.garbage) handlers.garbage(until - start_);
      start_ = until;
      continue;
    }
    const std::uint64_t id = read_u32(header + 4) | static_cast<std::uint64_t>(read_u32(header + 8)) << 32;
    const bool part = magic == kBridgePartMagic;
    const bool last = part && (read_u32(header + 16) & 1) != 0;
    const std::uint64_t message = part ? 0 : read_u32(header + 12);
    const std::uint64_t total =
        part ? read_u32(header + 12) : message + read_u32(header + 16) + static_cast<std::uint64_t>(read_u32(header + 20));
    // The parts of a refused frame are dropped up to its last; anything
    // else ends the dropping.
    if (dropping_ && (!part || id != drop_id_)) dropping_ = false;
    const bool dropped = dropping_;
    if (joining_ && (!part || id != join_id_)) refuse_join(kPartsMakeNoFrame, true, handlers);
    // A frame or part is skipped as it streams past when it is past the
    // limit or the host has no memory to gather it.
    const bool overlong = total > limit_;
    if (overlong || (available < kBridgeHeaderSize + total && !room_for_frame(total))) {
      if (dropped && last) dropping_ = false;
      skipped_id_ = id;
      skipped_size_ = total;
      skip_unheld_ = !overlong;
      skip_refuses_ = !dropped;
      keep_header_ = false;
      kept_header_size_ = 0;
      keep_ = 0;
      kept_.clear();
      if (dropped) {
      } else if (joining_) {
        // A part past the limit ends its frame's join: its refusal answers
        // the call, named by the message the join holds.
        const std::string_view named = message_in(joined_.view());
        if (make_room(kept_, named.size())) kept_ = named;
        joining_ = false;
        join_size_ = 0;
        join_head_.clear();
        joined_.reset();
      } else if (part) {
        keep_ = std::min<std::uint64_t>(kBridgeHeaderSize, total);
        keep_header_ = true;
      } else {
        keep_ = message <= limit_ && make_room(kept_, message) ? message : 0;
      }
      if (part && !dropped && !last) {
        dropping_ = true;
        drop_id_ = id;
      }
      skip_ = total - keep_;
      // What came after its header is passed where it lies, and what follows
      // the skipped frame is read on from there.
      std::string_view rest = std::string_view(buffer_).substr(start_ + kBridgeHeaderSize);
      try {
        pass_skipped(rest, handlers);
      } catch (...) {
        start_ = buffer_.size() - rest.size();
        throw;
      }
      start_ = buffer_.size() - rest.size();
      continue;
    }
    if (available < kBridgeHeaderSize + total) break;
    const char* body = header + kBridgeHeaderSize;
    start_ += kBridgeHeaderSize + total;
    if (part) {
      if (!dropped) {
        take_part(id, std::string_view(body, total), last, handlers);
      } else if (last) {
        dropping_ = false;
      }
      continue;
    }
    const std::uint64_t arguments = read_u32(header + 16);
    BridgeFrame frame{id, std::string_view(body, message), std::string_view(body + message, arguments),
                      std::string_view(body + message + arguments, total - message - arguments)};
    handlers.frame(frame);
  }
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
}

BridgeFrameReader::Room::Room(Room&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      used_(std::exchange(other.used_, 0)) {}

bool BridgeFrameReader::Room::map(std::size_t size) {
  reset();
  void* block = ::mmap(nullptr, std::max<std::size_t>(size, 1), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (block == MAP_FAILED) return false;
  data_ = static_cast<char*>(block);
  size_ = size;
  return true;
}

void BridgeFrameReader::Room::append(std::string_view bytes) {
  std::memcpy(data_ + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
}

void BridgeFrameReader::Room::reset() {
  if (data_ != nullptr) ::munmap(data_, std::max<std::size_t>(size_, 1));
  data_ = nullptr;
  size_ = 0;
  used_ = 0;
}

void BridgeFrameReader::take_part(std::uint64_t id, std::string_view piece, bool last, const Handlers& handlers) {
  if (!joining_) {
    joining_ = true;
    join_id_ = id;
    join_size_ = 0;
    join_head_.clear();
  }
  if (join_size_ == 0) {
    // The frame's header comes first: it must be this call's, and the size
    // it declares bounds the join.
    const std::size_t take = std::min(kBridgeHeaderSize - join_head_.size(), piece.size());
    join_head_.append(piece.substr(0, take));
    piece.remove_prefix(take);
    if (join_head_.size() < kBridgeHeaderSize) {
      if (last) refuse_join(kPartsMakeNoFrame, true, handlers);
      return;
    }
    const char* header = join_head_.data();
    if (read_u32(header) != kBridgeMagic || read_u32(header + 4) != (id & 0xffffffffu) ||
        read_u32(header + 8) != id >> 32) {
      return refuse_join(kPartsMakeNoFrame, last, handlers);
    }
    join_size_ = kBridgeHeaderSize + static_cast<std::uint64_t>(read_u32(header + 12)) + read_u32(header + 16) +
                 read_u32(header + 20);
    if (!joined_.map(static_cast<std::size_t>(join_size_))) {
      // The call is still named, by its message when this part holds it, so
      // the functions it carried are released.
      const std::string_view message = piece.substr(0, std::min<std::size_t>(piece.size(), read_u32(header + 12)));
      std::string head;
      if (make_room(head, kBridgeHeaderSize + message.size())) head.append(join_head_).append(message);
      return refuse_join(unheld_reason(join_size_ - kBridgeHeaderSize).view(), last, handlers, message_in(head));
    }
    joined_.append(join_head_);
  }
  // Past the size its header declares the parts make no frame; what fits
  // is kept to name the call.
  const std::size_t room_left = static_cast<std::size_t>(join_size_) - joined_.view().size();
  if (piece.size() > room_left) {
    joined_.append(piece.substr(0, room_left));
    return refuse_join(kPartsMakeNoFrame, last, handlers);
  }
  joined_.append(piece);
  if (!last) return;
  if (joined_.view().size() != join_size_) return refuse_join(kPartsMakeNoFrame, true, handlers);
  joining_ = false;
  join_size_ = 0;
  const Room room(std::move(joined_));
  const std::string_view frame = room.view();
  const std::uint64_t message = read_u32(frame.data() + 12);
  const std::uint64_t arguments = read_u32(frame.data() + 16);
  const std::string_view body = frame.substr(kBridgeHeaderSize);
  handlers.frame(BridgeFrame{id, body.substr(0, message), body.substr(message, arguments),
                             body.substr(message + arguments)});
}

// The parts gathered so far make no frame: their call is refused, named by
// its message when the parts held that much.
void BridgeFrameReader::refuse_join(std::string_view reason, bool last, const Handlers& handlers,
                                    std::optional<std::string_view> message) {
  // The join is over before its refusal is handed out (see end_skip).
  const Room held(std::move(joined_));
  if (!last) {
    dropping_ = true;
    drop_id_ = join_id_;
  }
  joining_ = false;
  join_size_ = 0;
  join_head_.clear();
  if (handlers.refused) handlers.refused(join_id_, reason, message ? *message : message_in(held.view()));
}

Result<BridgeRequest, BridgeRequestError> parse_bridge_request(const BridgeFrame& frame) {
  // With an id the call can be answered whatever else the frame holds.
  const std::optional<std::uint64_t> id =
      frame.id != 0 ? std::optional<std::uint64_t>(frame.id) : std::nullopt;
  auto read = read_json(frame.message);
  if (!read.ok()) return bad("message is not JSON: " + read.error().text(), id);
  json::Holder<Json> held = std::move(read).value();
  Json& message = *held;
  if (!message.is_object()) return bad("message is not a JSON object", id);

  BridgeRequest request;
  request.id = frame.id;
  auto type = message.find("t");
  if (type == message.end() || !type->is_string()) return bad("message has no type", id);
  const auto& kind = type->get_ref<const std::string&>();
  if (kind == "call") {
    request.kind = BridgeRequestKind::kCall;
  } else if (kind == "describe") {
    request.kind = BridgeRequestKind::kDescribe;
  } else if (kind == "sync") {
    request.kind = BridgeRequestKind::kSync;
  } else if (kind == "view") {
    request.kind = BridgeRequestKind::kView;
  } else {
    return bad("unknown message type '" + kind + "'", id);
  }
  if (request.kind == BridgeRequestKind::kView) {
    if (frame.id == 0) return bad("view request has no id");
    return read_view_request(message, std::move(request));
  }

  auto functions = read_functions(message);
  auto refuse = [&](std::string text) {
    auto error = bad(std::move(text), id);
    if (functions) error.callbacks = *functions;
    return error;
  };
  if (!functions) return refuse("function arguments are not an object of positions and callback ids");

  auto module = message.find("m");
  if (module == message.end() || !module->is_string() || module->get_ref<const std::string&>().empty()) {
    return refuse("message names no module");
  }
  request.module = module->get<std::string>();
  if (request.kind == BridgeRequestKind::kDescribe) return request;

  auto method = message.find("f");
  if (method == message.end() || !method->is_string() || method->get_ref<const std::string&>().empty()) {
    return refuse("message names no method");
  }
  request.method = method->get<std::string>();

  std::vector<std::size_t> lengths;
  std::uint64_t total = 0;
  if (auto listed = message.find("al"); listed != message.end()) {
    if (!listed->is_array()) return refuse("argument lengths are not an array");
    for (const auto& length : *listed) {
      auto bytes = read_count(length);
      if (!bytes || *bytes > frame.arguments.size()) return refuse("argument lengths are not byte counts");
      lengths.push_back(static_cast<std::size_t>(*bytes));
      total += *bytes;
    }
  }
  if (total != frame.arguments.size()) return refuse("argument lengths do not add up to the arguments' bytes");
  for (const auto& [position, callback] : *functions) {
    if (position >= lengths.size() || lengths[position] != 0) {
      return refuse("function argument '" + std::to_string(position) + "' is not an empty argument");
    }
  }
  auto unwritable = read_unwritable(message);
  if (!unwritable) return refuse("unwritable arguments are not an object of positions and texts");
  for (const auto& [position, text] : *unwritable) {
    if (position >= lengths.size() || lengths[position] != 0 || functions->contains(position)) {
      return refuse("unwritable argument '" + std::to_string(position) + "' is not an empty argument");
    }
  }
  auto untakable = read_untakable(message);
  if (!untakable) return refuse("untakable members are not an object of positions and member names");
  for (const auto& [position, names] : *untakable) {
    if (position >= lengths.size()) {
      return refuse("untakable members of argument '" + std::to_string(position) + "' name no argument");
    }
  }
  request.marks.untakable_members = std::move(*untakable);
  auto objects = read_object_faults(message);
  if (!objects) return refuse("unwritable objects are not a list of positions");
  for (std::size_t position : *objects) {
    if (!unwritable->contains(position)) {
      return refuse("unwritable object '" + std::to_string(position) + "' names no unwritable argument");
    }
  }
  request.marks.object_faults = std::move(*objects);
  request.callbacks = std::move(*functions);
  auto tagged = message.find("bin");
  const bool binary = tagged != message.end() && tagged->is_boolean() && tagged->get<bool>();
  std::size_t offset = 0;
  for (std::size_t position = 0; position < lengths.size(); ++position) {
    auto text = frame.arguments.substr(offset, lengths[position]);
    offset += lengths[position];
    if (auto fault = unwritable->find(position); fault != unwritable->end()) {
      // The method answers it as it answers an argument it cannot read.
      request.marks.faults.emplace(
          position, make_error(std::string(modules::kArgumentType),
                               fault->second.empty() ? "argument " + std::to_string(position) + " cannot be written"
                                                     : std::move(fault->second)));
      request.arguments->push_back(nullptr);
      continue;
    }
    // Kept by its holder until the list has room for it.
    auto argument =
        read_argument(position, text, request.callbacks.contains(position), binary, frame.binary, request.marks);
    request.arguments->push_back(std::move(*argument));
  }
  return request;
}

BridgeRequestError refuse_frame(std::uint64_t id, std::string_view reason, std::string_view message) {
  auto error = bad(std::string(reason), id != 0 ? std::optional<std::uint64_t>(id) : std::nullopt);
  try {
    if (auto read = read_json(message); read.ok() && (*read)->is_object()) {
      if (auto functions = read_functions(**read)) error.callbacks = std::move(*functions);
    }
  } catch (const std::bad_alloc&) {
    // Too little memory left to read its functions: the call is still answered.
    error.callbacks.clear();
  }
  return error;
}

Error unheld_call(std::uint64_t bytes) {
  return make_error(std::string(modules::kBadMessage), std::string(unheld_reason(bytes).view()));
}

BridgeRequestError refuse_unheld_frame(const BridgeFrame& frame) {
  return refuse_frame(frame.id,
                      unheld_reason(frame.message.size() + frame.arguments.size() + frame.binary.size()).view(),
                      frame.message);
}

// ---- Frames for the runtime -----------------------------------------------------------------

std::size_t OutgoingFrame::size() const {
  std::size_t total = head.size();
  for (auto piece : binary) total += piece.size();
  return total;
}

void append_channel_json(std::string& out, const Json& value, std::vector<std::string_view>* binary) {
  JsonWriter writer{out, binary};
  writer.value(value);
}

bool fits_one_frame(std::uint64_t message_bytes, std::uint64_t binary_bytes) {
  return message_bytes <= kFramePartLimit && binary_bytes <= kFramePartLimit;
}

namespace {

Error too_large(std::string_view what, std::uint64_t bytes) {
  return make_error(std::string(kAnswerTooLarge), std::string(what) + " of " + std::to_string(bytes) +
                                                       " bytes is longer than one frame can carry (" +
                                                       std::to_string(kFramePartLimit) + " bytes)");
}

Error not_held(std::string_view what) {
  return make_error(std::string(kAnswerTooLarge), std::string(what) + " cannot be held by the module host: out of memory");
}

// A frame whose last member is `value`, begun by `begin`. When it would not
// fit one frame, or the memory to write it runs out, `refused` makes the
// frame that goes instead, with the error naming `what`; by then the value
// and what was written of it are gone.
template <typename Begin, typename Refused>
OutgoingFrame value_frame(std::uint64_t id, const Begin& begin, std::string_view key, Json value,
                          std::string_view what, const Refused& refused) {
  try {
    json::Holder<Json> held = std::move(value);
    FrameBuilder frame(id);
    begin(frame);
    frame.value(key, *held);
    if (auto bytes = frame.oversized()) return refused(too_large(what, *bytes));
    return std::move(frame).finish(&*held);
  } catch (const std::bad_alloc&) {
  }
  return refused(not_held(what));
}

// A settlement (`settle`, under the call's id) or a synchronous answer.
OutgoingFrame answer_frame(std::uint64_t id, bool settle, Result<Json> outcome) {
  const auto begin = [settle](FrameBuilder& frame) -> FrameBuilder& {
    if (settle) frame.text("t", "settle");
    return frame;
  };
  const auto failed = [&](const Error& error) {
    FrameBuilder frame(id);
    return std::move(begin(frame).raw("ok", "false").text("code", error.code).text("message", error.message)).finish();
  };
  if (outcome.ok()) {
    return value_frame(
        id, [&](FrameBuilder& frame) { begin(frame).raw("ok", "true"); }, "v", std::move(outcome).value(), "answer",
        failed);
  }
  try {
    return failed(outcome.error());
  } catch (const std::bad_alloc&) {
  }
  return failed(not_held("answer"));
}

}  // namespace

OutgoingFrame settle_frame(std::uint64_t id, Result<Json> outcome) { return answer_frame(id, true, std::move(outcome)); }

OutgoingFrame callback_frame(std::uint64_t callback_id, Json arguments) {
  return value_frame(
      callback_id, [](FrameBuilder& frame) { frame.text("t", "cb"); }, "a", std::move(arguments), "callback arguments",
      error_frame);
}

OutgoingFrame release_frame(std::uint64_t callback_id) {
  return std::move(FrameBuilder(callback_id).text("t", "release")).finish();
}

OutgoingFrame event_frame(std::string_view event, Json payload) {
  return value_frame(
      0, [event](FrameBuilder& frame) { frame.text("t", "event").text("name", event); }, "payload", std::move(payload),
      "event " + std::string(event), error_frame);
}

OutgoingFrame view_event_frame(std::int64_t tag, std::string_view event, Json payload) {
  return value_frame(
      0, [tag, event](FrameBuilder& frame) { frame.text("t", "viewEvent").number("tag", tag).text("name", event); },
      "payload", std::move(payload), "view event " + std::string(event), error_frame);
}

OutgoingFrame quit_frame(int exit_code) {
  return std::move(FrameBuilder(0).text("t", "quit").number("code", exit_code)).finish();
}

OutgoingFrame error_frame(const Error& error) {
  return std::move(FrameBuilder(0).text("t", "error").text("code", error.code).text("message", error.message)).finish();
}

OutgoingFrame sync_answer_frame(Result<Json> outcome) { return answer_frame(0, false, std::move(outcome)); }

}  // namespace vx::platform
