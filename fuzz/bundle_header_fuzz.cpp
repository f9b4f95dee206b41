// Any bytes as a decoded 7z header (its blocks of the writer's shape, or of
// any chain) or as an encoded next header: the bounded parser either refuses
// them or gives structures within the bounds, which written again parse to
// the same structures.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "diagnostics/bundle/internal/sevenz.h"

using namespace vx::diagnostics::bundle::sevenz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  HeaderBounds bounds;
  if (auto header = parse_header(bytes, bounds); header.ok()) {
    const auto& h = header.value();
    if (h.files.size() > bounds.max_entries || h.streams.folders.size() > bounds.max_entries) std::abort();
    for (const auto& folder : h.streams.folders) {
      if (!check_block_coders(folder, bounds).ok()) std::abort();
    }
    auto again = parse_header(encode_header(h), bounds);
    if (!again.ok() || again->files != h.files || again->streams != h.streams) std::abort();
  }
  // Blocks of any chain: within the coder bound, written again to the same
  // structures, and a chain found only where every coder has one stream.
  HeaderBounds any = bounds;
  any.data_blocks = DataBlocks::kAnyChain;
  if (auto header = parse_header(bytes, any); header.ok()) {
    const auto& h = header.value();
    for (const auto& folder : h.streams.folders) {
      if (folder.coders.empty() || folder.coders.size() > kMaxChainCoders) std::abort();
      if (auto chain = simple_chain(folder); chain.ok() && chain->size() != folder.coders.size()) std::abort();
    }
    auto again = parse_header(encode_header(h), any);
    if (!again.ok() || again->files != h.files || again->streams != h.streams) std::abort();
  }
  if (auto encoded = parse_encoded_header(bytes, bounds); encoded.ok()) {
    if (encoded->folders.size() != 1 || encoded->pack_sizes[0] > bounds.max_header_stream_bytes) std::abort();
    auto again = parse_encoded_header(encode_encoded_header(encoded.value()), bounds);
    if (!again.ok() || again.value() != encoded.value()) std::abort();
  }
  return 0;
}
