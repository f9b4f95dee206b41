#include "common/record_splitter.h"

#include <new>

namespace vx {

void RecordSplitter::feed(std::string_view data, const std::function<void(std::string_view)>& on_record,
                          const std::function<void()>& on_overlong) {
  while (!data.empty()) {
    auto end = data.find(delimiter_);
    auto piece = data.substr(0, end);
    if (!discarding_) {
      bool held = buffer_.size() + piece.size() <= limit_;
      if (held) {
        try {
          buffer_.append(piece);
        } catch (const std::bad_alloc&) {
          held = false;  // within the limit, past the memory at hand: dropped the same way
        }
      }
      if (!held) {
        discarding_ = true;
        buffer_.clear();
        buffer_.shrink_to_fit();
        on_overlong();
      }
    }
    if (end == std::string_view::npos) return;
    if (!discarding_) on_record(buffer_);
    buffer_.clear();
    discarding_ = false;
    data.remove_prefix(end + 1);
  }
}

}  // namespace vx
