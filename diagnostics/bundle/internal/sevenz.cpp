#include "diagnostics/bundle/internal/sevenz.h"

#include <algorithm>
#include <limits>

#include "common/utf8.h"
#include "diagnostics/bundle/internal/codecs.h"

namespace vx::diagnostics::bundle::sevenz {
namespace {

Fault fault(std::string what) { return Fault{std::move(what)}; }

// Read over a decoded header; every read is checked against what is left.
class Cursor {
 public:
  explicit Cursor(std::string_view data) : data_(data) {}
  std::size_t remaining() const { return data_.size() - pos_; }

  Parsed<std::uint8_t> byte() {
    if (pos_ >= data_.size()) return fault("header ends early");
    return static_cast<std::uint8_t>(data_[pos_++]);
  }
  Parsed<std::string_view> bytes(std::uint64_t count) {
    if (count > remaining()) return fault("header ends early");
    std::string_view out = data_.substr(pos_, static_cast<std::size_t>(count));
    pos_ += static_cast<std::size_t>(count);
    return out;
  }
  Parsed<std::uint64_t> number() {
    VX_ASSIGN_OR_RETURN(std::uint8_t first, byte());
    std::uint64_t value = 0;
    std::uint8_t mask = 0x80;
    for (int i = 0; i < 8; ++i) {
      if ((first & mask) == 0) {
        const std::uint64_t high = first & (mask - 1u);
        return value | (high << (8 * i));
      }
      VX_ASSIGN_OR_RETURN(std::uint8_t next, byte());
      value |= std::uint64_t{next} << (8 * i);
      mask = static_cast<std::uint8_t>(mask >> 1);
    }
    return value;
  }
  Parsed<std::uint32_t> u32() {
    VX_ASSIGN_OR_RETURN(std::string_view raw, bytes(4));
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(raw[static_cast<std::size_t>(i)]);
    return value;
  }
  // `count` bits, most significant first; `count` is bounded by the caller.
  Parsed<std::vector<bool>> bits(std::uint64_t count) {
    VX_ASSIGN_OR_RETURN(std::string_view raw, bytes((count + 7) / 8));
    std::vector<bool> out(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = (static_cast<std::uint8_t>(raw[i / 8]) & (0x80u >> (i % 8))) != 0;
    }
    return out;
  }
  Parsed<std::vector<std::optional<std::uint32_t>>> digests(std::uint64_t count) {
    VX_ASSIGN_OR_RETURN(std::uint8_t all_defined, byte());
    std::vector<bool> defined;
    if (all_defined == 0) {
      VX_ASSIGN_OR_RETURN(defined, bits(count));
    } else {
      defined.assign(static_cast<std::size_t>(count), true);
    }
    std::vector<std::optional<std::uint32_t>> out(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (!defined[i]) continue;
      VX_ASSIGN_OR_RETURN(std::uint32_t crc, u32());
      out[i] = crc;
    }
    return out;
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

struct StreamBounds {
  std::uint64_t pack_streams = 0;
  std::uint64_t folders = 0;
  std::uint64_t substreams_per_folder = 0;
  std::uint64_t substreams_total = 0;
  std::uint64_t coders = 2;      // per block
  bool several_streams = false;  // coders of more than one input or output
};

constexpr std::uint64_t kMaxCoderProperties = 64;
constexpr std::uint64_t kMaxCoderStreams = 32;

Parsed<Folder> parse_folder(Cursor& c, const StreamBounds& bounds) {
  Folder folder;
  VX_ASSIGN_OR_RETURN(std::uint64_t coders, c.number());
  if (coders == 0 || coders > bounds.coders) return fault("coder count out of bounds");
  std::uint64_t total_in = 0;
  std::uint64_t total_out = 0;
  for (std::uint64_t i = 0; i < coders; ++i) {
    VX_ASSIGN_OR_RETURN(std::uint8_t flags, c.byte());
    const std::uint8_t id_size = flags & 0x0F;
    if (id_size == 0 || (flags & 0xC0) != 0) return fault("unsupported coder flags");
    Coder coder;
    VX_ASSIGN_OR_RETURN(std::string_view method, c.bytes(id_size));
    coder.method = std::string(method);
    if ((flags & 0x10) != 0) {
      VX_ASSIGN_OR_RETURN(coder.in_streams, c.number());
      VX_ASSIGN_OR_RETURN(coder.out_streams, c.number());
      if (coder.in_streams == 0 || coder.out_streams == 0 || coder.in_streams > kMaxCoderStreams ||
          coder.out_streams > kMaxCoderStreams) {
        return fault("coder stream count out of bounds");
      }
      if (!bounds.several_streams && (coder.in_streams != 1 || coder.out_streams != 1)) {
        return fault("coder with several streams");
      }
    }
    if ((flags & 0x20) != 0) {
      VX_ASSIGN_OR_RETURN(std::uint64_t size, c.number());
      if (size > kMaxCoderProperties) return fault("coder properties too large");
      VX_ASSIGN_OR_RETURN(std::string_view properties, c.bytes(size));
      coder.properties = std::string(properties);
    }
    total_in += coder.in_streams;
    total_out += coder.out_streams;
    folder.coders.push_back(std::move(coder));
  }
  std::vector<bool> in_bound(static_cast<std::size_t>(total_in), false);
  std::vector<bool> out_bound(static_cast<std::size_t>(total_out), false);
  for (std::uint64_t i = 0; i + 1 < total_out; ++i) {
    BindPair pair;
    VX_ASSIGN_OR_RETURN(pair.in_index, c.number());
    VX_ASSIGN_OR_RETURN(pair.out_index, c.number());
    if (pair.in_index >= total_in || pair.out_index >= total_out || in_bound[pair.in_index] ||
        out_bound[pair.out_index]) {
      return fault("bad bind pair");
    }
    in_bound[pair.in_index] = true;
    out_bound[pair.out_index] = true;
    folder.bind_pairs.push_back(pair);
  }
  if (total_in < folder.bind_pairs.size() + 1) return fault("bad packed streams");
  const std::uint64_t packed = total_in - folder.bind_pairs.size();
  if (packed == 1) {
    // One input is left unbound: the packed stream feeds it.
    for (std::size_t i = 0; i < in_bound.size(); ++i) {
      if (!in_bound[i]) folder.packed_streams.push_back(i);
    }
  } else {
    for (std::uint64_t i = 0; i < packed; ++i) {
      VX_ASSIGN_OR_RETURN(std::uint64_t index, c.number());
      if (index >= total_in || in_bound[index]) return fault("bad packed streams");
      in_bound[index] = true;
      folder.packed_streams.push_back(index);
    }
  }
  if (folder.packed_streams.size() != packed) return fault("bad packed streams");
  return folder;
}

Parsed<StreamsInfo> parse_streams_info(Cursor& c, const StreamBounds& bounds) {
  StreamsInfo info;
  VX_ASSIGN_OR_RETURN(std::uint8_t id, c.byte());
  bool have_pack_info = false;
  if (id == kPackInfo) {
    have_pack_info = true;
    VX_ASSIGN_OR_RETURN(info.pack_pos, c.number());
    VX_ASSIGN_OR_RETURN(std::uint64_t count, c.number());
    if (count > bounds.pack_streams) return fault("packed stream count out of bounds");
    bool have_sizes = false;
    for (;;) {
      VX_ASSIGN_OR_RETURN(std::uint8_t property, c.byte());
      if (property == kEnd) break;
      if (property == kSize && !have_sizes) {
        have_sizes = true;
        info.pack_sizes.reserve(static_cast<std::size_t>(count));
        for (std::uint64_t i = 0; i < count; ++i) {
          VX_ASSIGN_OR_RETURN(std::uint64_t size, c.number());
          info.pack_sizes.push_back(size);
        }
      } else if (property == kCrc && have_sizes) {
        VX_ASSIGN_OR_RETURN(auto ignored, c.digests(count));
        (void)ignored;
      } else {
        return fault("unexpected property in pack info");
      }
    }
    if (!have_sizes) return fault("pack sizes missing");
    VX_ASSIGN_OR_RETURN(id, c.byte());
  }
  if (id == kUnPackInfo) {
    VX_ASSIGN_OR_RETURN(std::uint8_t folder_id, c.byte());
    if (folder_id != kFolder) return fault("folder list missing");
    VX_ASSIGN_OR_RETURN(std::uint64_t count, c.number());
    if (count > bounds.folders) return fault("block count out of bounds");
    VX_ASSIGN_OR_RETURN(std::uint8_t external, c.byte());
    if (external != 0) return fault("external folders");
    info.folders.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
      VX_ASSIGN_OR_RETURN(Folder folder, parse_folder(c, bounds));
      info.folders.push_back(std::move(folder));
    }
    VX_ASSIGN_OR_RETURN(std::uint8_t sizes_id, c.byte());
    if (sizes_id != kCodersUnPackSize) return fault("unpack sizes missing");
    for (auto& folder : info.folders) {
      const std::uint64_t outputs = folder_out_streams(folder);
      for (std::uint64_t i = 0; i < outputs; ++i) {
        VX_ASSIGN_OR_RETURN(std::uint64_t size, c.number());
        folder.unpack_sizes.push_back(size);
      }
    }
    VX_ASSIGN_OR_RETURN(std::uint8_t property, c.byte());
    if (property == kCrc) {
      VX_ASSIGN_OR_RETURN(auto crcs, c.digests(count));
      for (std::size_t i = 0; i < crcs.size(); ++i) info.folders[i].unpack_crc = crcs[i];
      VX_ASSIGN_OR_RETURN(property, c.byte());
    }
    if (property != kEnd) return fault("unexpected property in unpack info");
    VX_ASSIGN_OR_RETURN(id, c.byte());
  }
  std::uint64_t block_streams = 0;
  for (const auto& folder : info.folders) block_streams += folder.packed_streams.size();
  if (!info.folders.empty() && (!have_pack_info || info.pack_sizes.size() != block_streams)) {
    return fault("packed streams do not match the blocks");
  }

  std::uint64_t total = 0;
  for (auto& folder : info.folders) {
    folder.substreams = 1;
    total += 1;
  }
  std::vector<std::uint64_t> sizes;
  std::vector<std::optional<std::uint32_t>> crcs;
  if (id == kSubStreamsInfo) {
    VX_ASSIGN_OR_RETURN(id, c.byte());
    if (id == kNumUnPackStream) {
      total = 0;
      for (auto& folder : info.folders) {
        VX_ASSIGN_OR_RETURN(folder.substreams, c.number());
        if (folder.substreams > bounds.substreams_per_folder) return fault("entries of a block out of bounds");
        total += folder.substreams;
        if (total > bounds.substreams_total) return fault("entry count out of bounds");
      }
      VX_ASSIGN_OR_RETURN(id, c.byte());
    }
    bool have_sizes = false;
    if (id == kSize) {
      have_sizes = true;
      for (const auto& folder : info.folders) {
        if (folder.substreams == 0) continue;
        std::uint64_t sum = 0;
        for (std::uint64_t i = 0; i + 1 < folder.substreams; ++i) {
          VX_ASSIGN_OR_RETURN(std::uint64_t size, c.number());
          if (size > std::numeric_limits<std::uint64_t>::max() - sum) return fault("entry sizes overflow");
          sum += size;
          sizes.push_back(size);
        }
        if (sum > folder_unpack_size(folder)) return fault("entry sizes exceed their block");
        sizes.push_back(folder_unpack_size(folder) - sum);
      }
      VX_ASSIGN_OR_RETURN(id, c.byte());
    }
    if (!have_sizes) {
      for (const auto& folder : info.folders) {
        if (folder.substreams > 1) return fault("entry sizes missing");
        if (folder.substreams == 1) sizes.push_back(folder_unpack_size(folder));
      }
    }
    // Digests are listed for the entries whose CRC the block does not give.
    std::uint64_t unknown = 0;
    for (const auto& folder : info.folders) {
      if (!(folder.substreams == 1 && folder.unpack_crc)) unknown += folder.substreams;
    }
    std::vector<std::optional<std::uint32_t>> listed(static_cast<std::size_t>(unknown));
    if (id == kCrc) {
      VX_ASSIGN_OR_RETURN(listed, c.digests(unknown));
      VX_ASSIGN_OR_RETURN(id, c.byte());
    }
    std::size_t next = 0;
    for (const auto& folder : info.folders) {
      if (folder.substreams == 1 && folder.unpack_crc) {
        crcs.push_back(folder.unpack_crc);
      } else {
        for (std::uint64_t i = 0; i < folder.substreams; ++i) crcs.push_back(listed[next++]);
      }
    }
    if (id != kEnd) return fault("unexpected property in entry info");
    VX_ASSIGN_OR_RETURN(id, c.byte());
  } else {
    if (total > bounds.substreams_total) return fault("entry count out of bounds");
    for (const auto& folder : info.folders) {
      sizes.push_back(folder_unpack_size(folder));
      crcs.push_back(folder.unpack_crc);
    }
  }
  info.substream_sizes = std::move(sizes);
  info.substream_crcs = std::move(crcs);
  if (id != kEnd) return fault("unexpected property in streams info");
  return info;
}

void append_u32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
void append_u64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void append_bits(std::string& out, const std::vector<bool>& bits) {
  std::string bytes((bits.size() + 7) / 8, '\0');
  for (std::size_t i = 0; i < bits.size(); ++i) {
    if (bits[i]) bytes[i / 8] = static_cast<char>(static_cast<std::uint8_t>(bytes[i / 8]) | (0x80u >> (i % 8)));
  }
  out += bytes;
}

void append_digests(std::string& out, const std::vector<std::optional<std::uint32_t>>& crcs) {
  const bool all = std::all_of(crcs.begin(), crcs.end(), [](const auto& c) { return c.has_value(); });
  out.push_back(all ? 1 : 0);
  if (!all) {
    std::vector<bool> defined;
    for (const auto& c : crcs) defined.push_back(c.has_value());
    append_bits(out, defined);
  }
  for (const auto& c : crcs) {
    if (c) append_u32(out, *c);
  }
}

void append_folder(std::string& out, const Folder& folder) {
  append_number(out, folder.coders.size());
  for (const auto& coder : folder.coders) {
    const bool several = coder.in_streams != 1 || coder.out_streams != 1;
    const auto flags = static_cast<std::uint8_t>(coder.method.size() | (coder.properties.empty() ? 0u : 0x20u) |
                                                 (several ? 0x10u : 0u));
    out.push_back(static_cast<char>(flags));
    out += coder.method;
    if (several) {
      append_number(out, coder.in_streams);
      append_number(out, coder.out_streams);
    }
    if (!coder.properties.empty()) {
      append_number(out, coder.properties.size());
      out += coder.properties;
    }
  }
  for (const auto& pair : folder.bind_pairs) {
    append_number(out, pair.in_index);
    append_number(out, pair.out_index);
  }
  if (folder.packed_streams.size() > 1) {
    for (auto index : folder.packed_streams) append_number(out, index);
  }
}

void append_streams_info(std::string& out, const StreamsInfo& info) {
  if (!info.pack_sizes.empty() || !info.folders.empty() || info.pack_pos != 0) {
    out.push_back(kPackInfo);
    append_number(out, info.pack_pos);
    append_number(out, info.pack_sizes.size());
    out.push_back(kSize);
    for (auto size : info.pack_sizes) append_number(out, size);
    out.push_back(kEnd);
  }
  if (!info.folders.empty()) {
    out.push_back(kUnPackInfo);
    out.push_back(kFolder);
    append_number(out, info.folders.size());
    out.push_back(0);
    for (const auto& folder : info.folders) append_folder(out, folder);
    out.push_back(kCodersUnPackSize);
    for (const auto& folder : info.folders) {
      for (auto size : folder.unpack_sizes) append_number(out, size);
    }
    if (std::any_of(info.folders.begin(), info.folders.end(), [](const Folder& f) { return f.unpack_crc.has_value(); })) {
      out.push_back(kCrc);
      std::vector<std::optional<std::uint32_t>> crcs;
      for (const auto& folder : info.folders) crcs.push_back(folder.unpack_crc);
      append_digests(out, crcs);
    }
    out.push_back(kEnd);
  }
  const bool counts = std::any_of(info.folders.begin(), info.folders.end(), [](const Folder& f) { return f.substreams != 1; });
  std::vector<std::optional<std::uint32_t>> unknown;
  std::size_t stream = 0;
  for (const auto& folder : info.folders) {
    for (std::uint64_t i = 0; i < folder.substreams; ++i, ++stream) {
      if (folder.substreams == 1 && folder.unpack_crc) continue;
      unknown.push_back(stream < info.substream_crcs.size() ? info.substream_crcs[stream] : std::nullopt);
    }
  }
  const bool digests = std::any_of(unknown.begin(), unknown.end(), [](const auto& c) { return c.has_value(); });
  if (counts || digests) {
    out.push_back(kSubStreamsInfo);
    if (counts) {
      out.push_back(kNumUnPackStream);
      for (const auto& folder : info.folders) append_number(out, folder.substreams);
      out.push_back(kSize);
      std::size_t index = 0;
      for (const auto& folder : info.folders) {
        for (std::uint64_t i = 0; i < folder.substreams; ++i, ++index) {
          if (i + 1 < folder.substreams) append_number(out, info.substream_sizes.at(index));
        }
      }
    }
    if (digests) {
      out.push_back(kCrc);
      append_digests(out, unknown);
    }
    out.push_back(kEnd);
  }
  out.push_back(kEnd);
}

Parsed<std::vector<FileEntry>> parse_files(Cursor& c, std::uint64_t bound) {
  VX_ASSIGN_OR_RETURN(std::uint64_t count, c.number());
  if (count > bound) return fault("file count out of bounds");
  std::vector<FileEntry> files(static_cast<std::size_t>(count));
  std::vector<bool> empty_stream(files.size(), false);
  std::vector<bool> empty_file;
  std::vector<bool> anti;
  std::size_t empties = 0;
  bool have_names = false;
  for (;;) {
    VX_ASSIGN_OR_RETURN(std::uint8_t type, c.byte());
    if (type == kEnd) break;
    VX_ASSIGN_OR_RETURN(std::uint64_t size, c.number());
    VX_ASSIGN_OR_RETURN(std::string_view data, c.bytes(size));
    Cursor p(data);
    switch (type) {
      case kEmptyStream: {
        VX_ASSIGN_OR_RETURN(empty_stream, p.bits(count));
        empties = static_cast<std::size_t>(std::count(empty_stream.begin(), empty_stream.end(), true));
        break;
      }
      case kEmptyFile: {
        VX_ASSIGN_OR_RETURN(empty_file, p.bits(empties));
        break;
      }
      case kAnti: {
        VX_ASSIGN_OR_RETURN(anti, p.bits(empties));
        break;
      }
      case kName: {
        VX_ASSIGN_OR_RETURN(std::uint8_t external, p.byte());
        if (external != 0) return fault("external names");
        for (auto& file : files) {
          for (;;) {
            VX_ASSIGN_OR_RETURN(std::string_view raw, p.bytes(2));
            std::uint32_t unit = static_cast<std::uint8_t>(raw[0]) | (static_cast<std::uint32_t>(static_cast<std::uint8_t>(raw[1])) << 8);
            if (unit == 0) break;
            if (unit >= 0xD800 && unit < 0xDC00 && p.remaining() >= 2) {
              VX_ASSIGN_OR_RETURN(std::string_view low_raw, p.bytes(2));
              const std::uint32_t low = static_cast<std::uint8_t>(low_raw[0]) |
                                        (static_cast<std::uint32_t>(static_cast<std::uint8_t>(low_raw[1])) << 8);
              if (low >= 0xDC00 && low < 0xE000) {
                append_utf8(file.name, static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
                continue;
              }
              append_utf8(file.name, U'\uFFFD');
              unit = low;
              if (unit == 0) break;
            }
            append_utf8(file.name, (unit >= 0xD800 && unit < 0xE000) ? U'\uFFFD' : static_cast<char32_t>(unit));
          }
        }
        if (p.remaining() != 0) return fault("names do not fill their property");
        have_names = true;
        break;
      }
      default: break;  // times, attributes, padding: not used
    }
  }
  if (!have_names && !files.empty()) return fault("names missing");
  std::size_t empty_index = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!empty_stream[i]) continue;
    files[i].has_stream = false;
    const bool is_file = empty_index < empty_file.size() && empty_file[empty_index];
    files[i].is_dir = !is_file;
    files[i].is_anti = empty_index < anti.size() && anti[empty_index];
    ++empty_index;
  }
  return files;
}

}  // namespace

std::string utf16le_from_utf8(std::string_view utf8) {
  std::string out;
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    char32_t cp = decode_utf8_at(utf8, pos);
    auto unit = [&](std::uint32_t u) {
      out.push_back(static_cast<char>(u & 0xFF));
      out.push_back(static_cast<char>(u >> 8));
    };
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (static_cast<std::uint32_t>(cp) >> 10));
      unit(0xDC00 + (static_cast<std::uint32_t>(cp) & 0x3FF));
    } else {
      unit(static_cast<std::uint32_t>(cp));
    }
  }
  return out;
}

std::uint64_t folder_in_streams(const Folder& folder) {
  std::uint64_t total = 0;
  for (const auto& coder : folder.coders) total += coder.in_streams;
  return total;
}

std::uint64_t folder_out_streams(const Folder& folder) {
  std::uint64_t total = 0;
  for (const auto& coder : folder.coders) total += coder.out_streams;
  return total;
}

std::optional<std::size_t> main_output(const Folder& folder) {
  const std::uint64_t outputs = folder_out_streams(folder);
  for (std::size_t out = 0; out < outputs; ++out) {
    const bool bound = std::any_of(folder.bind_pairs.begin(), folder.bind_pairs.end(),
                                   [&](const BindPair& p) { return p.out_index == out; });
    if (!bound) return out;
  }
  return std::nullopt;
}

std::uint64_t folder_unpack_size(const Folder& folder) {
  auto out = main_output(folder);
  if (!out || *out >= folder.unpack_sizes.size()) return 0;
  return folder.unpack_sizes[*out];
}

void append_number(std::string& out, std::uint64_t value) {
  // The first byte has one leading 1-bit per extra byte; its low bits carry
  // the value's highest part.
  int extra = 0;
  while (extra < 8 && value >= (std::uint64_t{1} << (7 * (extra + 1)))) ++extra;
  if (extra == 8) {
    out.push_back(static_cast<char>(0xFF));
    append_u64(out, value);
    return;
  }
  const auto prefix = static_cast<std::uint8_t>(0xFF00u >> extra);
  const auto high = static_cast<std::uint8_t>(extra < 8 ? (value >> (8 * extra)) : 0);
  out.push_back(static_cast<char>(prefix | high));
  for (int i = 0; i < extra; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::string encode_aes_properties(const AesProperties& properties) {
  std::string out;
  out.push_back(static_cast<char>(0xC0 | (properties.cycles_power & 0x3F)));
  out.push_back(static_cast<char>(0xFF));
  out.append(reinterpret_cast<const char*>(properties.salt.data()), properties.salt.size());
  out.append(reinterpret_cast<const char*>(properties.iv.data()), properties.iv.size());
  return out;
}

std::string encode_lzma_properties(std::uint32_t dictionary_size) {
  std::string out(1, static_cast<char>(0x5D));
  append_u32(out, dictionary_size);
  return out;
}

std::string encode_header(const ArchiveHeader& header) {
  std::string out(1, static_cast<char>(kHeader));
  if (!header.streams.folders.empty() || !header.streams.pack_sizes.empty() || header.streams.pack_pos != 0) {
    out.push_back(kMainStreamsInfo);
    append_streams_info(out, header.streams);
  }
  if (!header.files.empty()) {
    out.push_back(kFilesInfo);
    append_number(out, header.files.size());
    std::vector<bool> empty_stream;
    std::vector<bool> empty_file;
    std::vector<bool> anti;
    for (const auto& file : header.files) {
      empty_stream.push_back(!file.has_stream);
      if (!file.has_stream) {
        empty_file.push_back(!file.is_dir);
        anti.push_back(file.is_anti);
      }
    }
    auto append_property = [&](std::uint8_t id, const std::vector<bool>& bits) {
      if (std::none_of(bits.begin(), bits.end(), [](bool b) { return b; })) return;
      out.push_back(static_cast<char>(id));
      append_number(out, (bits.size() + 7) / 8);
      append_bits(out, bits);
    };
    append_property(kEmptyStream, empty_stream);
    append_property(kEmptyFile, empty_file);
    append_property(kAnti, anti);
    std::string names(1, '\0');
    for (const auto& file : header.files) names += utf16le_from_utf8(file.name) + std::string(2, '\0');
    out.push_back(kName);
    append_number(out, names.size());
    out += names;
    out.push_back(kEnd);
  }
  out.push_back(kEnd);
  return out;
}

std::string encode_encoded_header(const StreamsInfo& streams) {
  std::string out(1, static_cast<char>(kEncodedHeader));
  append_streams_info(out, streams);
  return out;
}

std::string encode_start_header(std::uint64_t next_header_offset, std::uint64_t next_header_size,
                                std::uint32_t next_header_crc) {
  std::string tail;
  append_u64(tail, next_header_offset);
  append_u64(tail, next_header_size);
  append_u32(tail, next_header_crc);
  std::string out(reinterpret_cast<const char*>(kSignature.data()), kSignature.size());
  out.push_back(0);
  out.push_back(4);
  append_u32(out, internal::crc32_update(0, {reinterpret_cast<const std::uint8_t*>(tail.data()), tail.size()}));
  out += tail;
  return out;
}

Parsed<StreamsInfo> parse_encoded_header(std::string_view next_header, const HeaderBounds& bounds) {
  Cursor c(next_header);
  VX_ASSIGN_OR_RETURN(std::uint8_t first, c.byte());
  if (first != kEncodedHeader) return fault("the header is not encoded");
  // What follows the streams info is not read: the format gives it no
  // meaning, and the whole next header is already held to its size bound
  // and its CRC.
  VX_ASSIGN_OR_RETURN(StreamsInfo info, parse_streams_info(c, StreamBounds{1, 1, 1, 1, 2, false}));
  if (info.folders.empty() || info.pack_sizes.empty()) return fault("the encoded header has no block");
  if (info.pack_pos > std::numeric_limits<std::uint64_t>::max() - kStartHeaderSize) return fault("pack position overflows");
  if (info.folders.size() != 1 || info.pack_sizes[0] > bounds.max_header_stream_bytes ||
      folder_unpack_size(info.folders[0]) > bounds.max_header_stream_bytes) {
    return fault("header stream out of bounds");
  }
  VX_ASSIGN_OR_RETURN(AesProperties aes, check_block_coders(info.folders[0], bounds));
  (void)aes;
  return info;
}

Parsed<ArchiveHeader> parse_header(std::string_view header, const HeaderBounds& bounds) {
  Cursor c(header);
  VX_ASSIGN_OR_RETURN(std::uint8_t first, c.byte());
  if (first != kHeader) return fault("decoded header does not start with kHeader");
  const std::uint64_t limit = std::min<std::uint64_t>(c.remaining(), bounds.max_entries);
  ArchiveHeader out;
  VX_ASSIGN_OR_RETURN(std::uint8_t id, c.byte());
  if (id == kArchiveProperties) {
    for (;;) {
      VX_ASSIGN_OR_RETURN(std::uint8_t type, c.byte());
      if (type == kEnd) break;
      VX_ASSIGN_OR_RETURN(std::uint64_t size, c.number());
      VX_ASSIGN_OR_RETURN(std::string_view skipped, c.bytes(size));
      (void)skipped;
    }
    VX_ASSIGN_OR_RETURN(id, c.byte());
  }
  if (id == kAdditionalStreamsInfo) return fault("additional streams are refused");
  if (id == kMainStreamsInfo) {
    StreamBounds streams{limit, limit, limit, limit, 2, false};
    if (bounds.data_blocks == DataBlocks::kAnyChain) {
      // A block may take several packed streams; each is at least a byte of the header.
      streams.pack_streams = std::min<std::uint64_t>(c.remaining(), limit * kMaxCoderStreams);
      streams.coders = kMaxChainCoders;
      streams.several_streams = true;
    }
    VX_ASSIGN_OR_RETURN(out.streams, parse_streams_info(c, streams));
    if (bounds.data_blocks == DataBlocks::kWriterShape) {
      for (const auto& folder : out.streams.folders) {
        VX_ASSIGN_OR_RETURN(AesProperties aes, check_block_coders(folder, bounds));
        (void)aes;
      }
    }
    VX_ASSIGN_OR_RETURN(id, c.byte());
  }
  if (id == kFilesInfo) {
    VX_ASSIGN_OR_RETURN(out.files, parse_files(c, limit));
    VX_ASSIGN_OR_RETURN(id, c.byte());
  }
  if (id != kEnd) return fault("unexpected property in header");
  if (c.remaining() != 0) return fault("bytes after the header");
  const auto with_stream =
      std::count_if(out.files.begin(), out.files.end(), [](const FileEntry& f) { return f.has_stream; });
  if (static_cast<std::size_t>(with_stream) != out.streams.substream_sizes.size()) {
    return fault("entries do not match the streams");
  }
  return out;
}

Parsed<AesProperties> check_block_coders(const Folder& folder, const HeaderBounds& bounds) {
  if (folder.coders.size() != 2) return fault("a block needs exactly two coders");
  if (folder.bind_pairs.size() != 1 || folder.bind_pairs[0] != BindPair{1, 0} || folder.packed_streams.size() != 1 ||
      folder.packed_streams[0] != 0) {
    return fault("coders are not chained AES first");
  }
  const Coder& aes = folder.coders[0];
  const Coder& codec = folder.coders[1];
  if (aes.method != kAesMethod || (codec.method != kLzmaMethod && codec.method != kDeflateMethod)) {
    return fault("unsupported coders");
  }
  const std::string_view p = aes.properties;
  if (p.size() != 34) return fault("AES properties must hold a salt and an IV of 16 bytes");
  const auto b0 = static_cast<std::uint8_t>(p[0]);
  if ((b0 & 0xC0) != 0xC0 || (b0 & 0x3F) > bounds.max_aes_cycles_power || static_cast<std::uint8_t>(p[1]) != 0xFF) {
    return fault("AES properties out of bounds");
  }
  AesProperties out;
  out.cycles_power = b0 & 0x3F;
  std::copy(p.begin() + 2, p.begin() + 18, out.salt.begin());
  std::copy(p.begin() + 18, p.begin() + 34, out.iv.begin());
  if (codec.method == kLzmaMethod) {
    if (codec.properties.size() != 5 || static_cast<std::uint8_t>(codec.properties[0]) != 0x5D ||
        lzma_dictionary(codec) > bounds.max_lzma_dictionary) {
      return fault("LZMA properties out of bounds");
    }
  } else if (!codec.properties.empty()) {
    return fault("Deflate takes no properties");
  }
  return out;
}

Parsed<AesProperties> read_aes_properties(std::string_view p, unsigned max_cycles_power) {
  AesProperties out;
  out.salt_size = 0;
  if (p.empty()) return fault("AES properties missing");
  const auto b0 = static_cast<std::uint8_t>(p[0]);
  out.cycles_power = b0 & 0x3F;
  if (out.cycles_power > max_cycles_power) return fault("AES properties out of bounds");
  std::size_t iv_size = 0;
  if ((b0 & 0xC0) != 0) {
    if (p.size() < 2) return fault("AES properties end early");
    const auto b1 = static_cast<std::uint8_t>(p[1]);
    out.salt_size = (b0 & 0x80) != 0 ? (b1 >> 4) + 1u : 0u;
    iv_size = (b0 & 0x40) != 0 ? (b1 & 0x0F) + 1u : 0u;
  }
  const std::size_t head = (b0 & 0xC0) != 0 ? 2 : 1;
  if (p.size() != head + out.salt_size + iv_size) return fault("AES properties of the wrong size");
  std::copy(p.begin() + static_cast<std::ptrdiff_t>(head),
            p.begin() + static_cast<std::ptrdiff_t>(head + out.salt_size), out.salt.begin());
  std::copy(p.begin() + static_cast<std::ptrdiff_t>(head + out.salt_size), p.end(), out.iv.begin());
  return out;
}

Parsed<std::vector<std::size_t>> simple_chain(const Folder& folder) {
  for (const auto& coder : folder.coders) {
    if (coder.in_streams != 1 || coder.out_streams != 1) return fault("coder with several streams");
  }
  if (folder.packed_streams.size() != 1 || folder.bind_pairs.size() + 1 != folder.coders.size()) {
    return fault("coders are not one chain");
  }
  std::vector<std::size_t> order;
  std::size_t at = static_cast<std::size_t>(folder.packed_streams[0]);
  for (;;) {
    if (at >= folder.coders.size() || order.size() == folder.coders.size()) return fault("coders are not one chain");
    order.push_back(at);
    // The coder this one's output feeds, if any.
    const auto next = std::find_if(folder.bind_pairs.begin(), folder.bind_pairs.end(),
                                   [&](const BindPair& p) { return p.out_index == at; });
    if (next == folder.bind_pairs.end()) break;
    at = static_cast<std::size_t>(next->in_index);
  }
  if (order.size() != folder.coders.size()) return fault("coders are not one chain");
  return order;
}

std::uint32_t lzma_dictionary(const Coder& coder) {
  std::uint32_t value = 0;
  for (std::size_t i = 4; i >= 1 && i < coder.properties.size(); --i) {
    value = (value << 8) | static_cast<std::uint8_t>(coder.properties[i]);
  }
  return value;
}

}  // namespace vx::diagnostics::bundle::sevenz
