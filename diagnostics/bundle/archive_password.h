#pragma once
// The diagnostic archive password: one build setting
// (VANTORIX_DIAGNOSTICS_ARCHIVE_PASSWORD), compiled in masked so the text is
// not in the program file, unmasked into a buffer that is zeroed when its
// last holder lets go, never logged. The 7z key derived from it (2^19
// SHA-256 rounds) is kept per salt beside it, so one archive costs one
// derivation when written and none more when read back.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vx::diagnostics::bundle {

class ArchivePassword {
 public:
  using Key = std::array<std::uint8_t, 32>;
  using Salt = std::array<std::uint8_t, 16>;

  // The password of this build.
  static std::shared_ptr<const ArchivePassword> built_in();
  static std::shared_ptr<const ArchivePassword> from_text(std::string_view utf8);

  ArchivePassword(const ArchivePassword&) = delete;
  ArchivePassword& operator=(const ArchivePassword&) = delete;
  ~ArchivePassword();

  std::string_view text() const { return text_; }          // UTF-8
  std::string_view utf16le() const { return utf16le_; }    // what the 7z key derivation hashes
  // The AES-256 key for this salt and cycles power (derived on first use).
  Key key(const Salt& salt, unsigned cycles_power) const;
  // The same for a salt of any length the format allows (0 to 16 bytes).
  Key key(std::span<const std::uint8_t> salt, unsigned cycles_power) const;

 private:
  explicit ArchivePassword(std::string_view utf8);
  struct CachedKey {
    std::vector<std::uint8_t> salt;
    unsigned cycles_power = 0;
    Key key{};
  };
  std::string text_;
  std::string utf16le_;
  mutable std::mutex mutex_;
  mutable std::vector<CachedKey> keys_;  // most recent last
};

}  // namespace vx::diagnostics::bundle
