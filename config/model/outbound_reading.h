#pragma once
// How the outbound readers read for the configuration compiler's check of
// imported "proxies" entries, where that check differs from the document
// readers: entries are read as written (the "type" key included, tags not
// yet refused), keys must be texts, enumerations are a name or a YAML tag
// over null, blocks take no sequence form, and a failure remembers the
// entry key under whose value it arose. The document readers run with no
// CompilerReading active; the readers are the same functions either way.

#include <optional>
#include <string>

namespace vx::config::outbound {

struct CompilerReading {
  // The entry key whose value was being read when the read failed; none for
  // failures of the entry as a whole (missing or repeated keys, a key that is
  // no text) and for every failure of the flattened dialer fields.
  std::optional<std::string> failed_key;
};

// The compiler reading in progress on this thread, or null.
CompilerReading* compiler_reading();

class CompilerReadingScope {
 public:
  explicit CompilerReadingScope(CompilerReading& reading);
  ~CompilerReadingScope();
  CompilerReadingScope(const CompilerReadingScope&) = delete;
  CompilerReadingScope& operator=(const CompilerReadingScope&) = delete;

 private:
  CompilerReading* previous_;
};

}  // namespace vx::config::outbound
