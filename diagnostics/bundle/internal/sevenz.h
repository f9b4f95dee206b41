#pragma once
// The 7z container as the diagnostic archive uses it: the structures of the
// published format, their writer, and a parser that reads them only in the
// narrow bounded shape (every count and size compared with its bound before
// anything of that size is reserved). The parser reports format faults as
// texts; the archive layer turns them into "invalid_encrypted_archive".

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vx::diagnostics::bundle::sevenz {

inline constexpr std::array<std::uint8_t, 6> kSignature = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
inline constexpr std::uint64_t kStartHeaderSize = 32;

enum PropertyId : std::uint8_t {
  kEnd = 0x00,
  kHeader = 0x01,
  kArchiveProperties = 0x02,
  kAdditionalStreamsInfo = 0x03,
  kMainStreamsInfo = 0x04,
  kFilesInfo = 0x05,
  kPackInfo = 0x06,
  kUnPackInfo = 0x07,
  kSubStreamsInfo = 0x08,
  kSize = 0x09,
  kCrc = 0x0A,
  kFolder = 0x0B,
  kCodersUnPackSize = 0x0C,
  kNumUnPackStream = 0x0D,
  kEmptyStream = 0x0E,
  kEmptyFile = 0x0F,
  kAnti = 0x10,
  kName = 0x11,
  kEncodedHeader = 0x17,
};

inline constexpr std::string_view kAesMethod{"\x06\xF1\x07\x01", 4};
inline constexpr std::string_view kLzmaMethod{"\x03\x01\x01", 3};
inline constexpr std::string_view kDeflateMethod{"\x04\x01\x08", 3};
inline constexpr std::string_view kLzma2Method{"\x21", 1};
inline constexpr std::string_view kCopyMethod{"\x00", 1};
inline constexpr std::string_view kDeltaMethod{"\x03", 1};

// A coder: its method, properties and streams (one in, one out unless the
// coder says otherwise).
struct Coder {
  std::string method;
  std::string properties;
  std::uint64_t in_streams = 1;
  std::uint64_t out_streams = 1;
  bool operator==(const Coder&) const = default;
};

struct BindPair {
  std::uint64_t in_index = 0;
  std::uint64_t out_index = 0;
  bool operator==(const BindPair&) const = default;
};

// A block ("folder"): its coders, how they are chained (bind pairs join a
// coder input to a coder output, both counted over all coders' streams), the
// coder inputs the packed streams feed, and one unpack size per coder output.
struct Folder {
  std::vector<Coder> coders;
  std::vector<BindPair> bind_pairs;
  std::vector<std::uint64_t> packed_streams;
  std::vector<std::uint64_t> unpack_sizes;
  std::optional<std::uint32_t> unpack_crc;
  std::uint64_t substreams = 1;  // entries held by the block
  bool operator==(const Folder&) const = default;
};

// The output of the block that no bind pair consumes: the block's bytes.
std::optional<std::size_t> main_output(const Folder& folder);
std::uint64_t folder_unpack_size(const Folder& folder);
std::uint64_t folder_in_streams(const Folder& folder);
std::uint64_t folder_out_streams(const Folder& folder);

struct StreamsInfo {
  std::uint64_t pack_pos = 0;
  std::vector<std::uint64_t> pack_sizes;
  std::vector<Folder> folders;
  // One per entry stream, in block order.
  std::vector<std::uint64_t> substream_sizes;
  std::vector<std::optional<std::uint32_t>> substream_crcs;
  bool operator==(const StreamsInfo&) const = default;
};

struct FileEntry {
  std::string name;  // UTF-8 (names outside ASCII are refused by the entry rule anyway)
  bool has_stream = true;
  bool is_dir = false;
  bool is_anti = false;
  bool operator==(const FileEntry&) const = default;
};

struct ArchiveHeader {
  StreamsInfo streams;
  std::vector<FileEntry> files;
};

// What the blocks of the archive (not the encoded header's, which are
// always the writer's) may be: the writer's shape, two coders AES then LZMA
// or Deflate under the bounds below, or any chain the format allows, with at
// most kMaxChainCoders coders, whose methods are looked at only when the
// block is decoded.
enum class DataBlocks { kWriterShape, kAnyChain };
inline constexpr std::uint64_t kMaxChainCoders = 32;

struct HeaderBounds {
  std::uint8_t max_aes_cycles_power = 19;
  std::uint32_t max_lzma_dictionary = 262144;
  std::uint64_t max_entries = 256;
  std::uint64_t max_next_header_bytes = 1024;
  std::uint64_t max_header_stream_bytes = 262144;
  DataBlocks data_blocks = DataBlocks::kWriterShape;
};

struct AesProperties {
  unsigned cycles_power = 19;
  std::array<std::uint8_t, 16> salt{};
  std::array<std::uint8_t, 16> iv{};
  // Bytes of `salt` in use: the writer always uses 16, the format 0 to 16
  // (an IV shorter than 16 bytes is padded with zeros).
  std::size_t salt_size = 16;
};

// ---- Writing ----
// UTF-8 text as the UTF-16LE code units 7z stores names and passwords in.
std::string utf16le_from_utf8(std::string_view utf8);
void append_number(std::string& out, std::uint64_t value);
std::string encode_aes_properties(const AesProperties& properties);
// 0x5D, then the dictionary size as 4 little-endian bytes.
std::string encode_lzma_properties(std::uint32_t dictionary_size);
// kHeader, main streams info, files info, kEnd.
std::string encode_header(const ArchiveHeader& header);
// kEncodedHeader and the streams info of the packed header.
std::string encode_encoded_header(const StreamsInfo& streams);
// Signature, version 0.4, start-header CRC, next-header offset, size and CRC.
std::string encode_start_header(std::uint64_t next_header_offset, std::uint64_t next_header_size,
                                std::uint32_t next_header_crc);

// ---- Reading ----
struct Fault {
  std::string what;
};
template <typename T>
using Parsed = vx::Result<T, Fault>;

// The next header: kEncodedHeader and streams info of one packed block of
// one entry (bounds of the encoded header).
Parsed<StreamsInfo> parse_encoded_header(std::string_view next_header, const HeaderBounds& bounds);
// The decoded header, from its kHeader byte on.
Parsed<ArchiveHeader> parse_header(std::string_view header, const HeaderBounds& bounds);
// Two coders, AES first then LZMA or Deflate, chained by one bind pair
// (input 1 <- output 0) with one packed stream into input 0, and their
// properties within the bounds. Gives the AES properties.
Parsed<AesProperties> check_block_coders(const Folder& folder, const HeaderBounds& bounds);
// The dictionary size of checked LZMA properties.
std::uint32_t lzma_dictionary(const Coder& coder);
// AES properties in any form the format allows: a salt and an IV of 0 to 16
// bytes each, a cycles power of at most `max_cycles_power`.
Parsed<AesProperties> read_aes_properties(std::string_view properties, unsigned max_cycles_power);

// A block's coders as one chain from its packed stream to its output, each
// coder with one input and one output stream; the coder indexes in the order
// the bytes pass them.
Parsed<std::vector<std::size_t>> simple_chain(const Folder& folder);

}  // namespace vx::diagnostics::bundle::sevenz
