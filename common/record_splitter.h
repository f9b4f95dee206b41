#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vx {

// Splits a byte stream into records ended by one delimiter byte. A record
// past the limit is dropped whole, so one overlong record costs no more than
// the limit in memory, and so is one whose bytes memory cannot hold;
// on_overlong is told once per dropped record.
class RecordSplitter {
 public:
  RecordSplitter(char delimiter, std::size_t limit) : delimiter_(delimiter), limit_(limit) {}

  void feed(std::string_view data, const std::function<void(std::string_view)>& on_record,
            const std::function<void()>& on_overlong);

 private:
  char delimiter_;
  std::size_t limit_;
  std::string buffer_;
  bool discarding_ = false;
};

}  // namespace vx
