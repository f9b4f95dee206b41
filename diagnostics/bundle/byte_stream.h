#pragma once
// A readable stream of bytes: a data entry's content on its way into the
// archive, or an entry's decoded bytes on their way out of it.

#include <cstddef>
#include <cstdint>
#include <span>

#include "diagnostics/bundle/bundle_error.h"

namespace vx::diagnostics::bundle {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // The next bytes, at most buffer.size(); 0 at the end of the stream.
  virtual BundleResult<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
};

}  // namespace vx::diagnostics::bundle
