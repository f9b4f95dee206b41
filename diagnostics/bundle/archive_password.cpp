#include "diagnostics/bundle/archive_password.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "diagnostics/bundle/internal/codecs.h"
#include "diagnostics/bundle/internal/sevenz.h"
// kMaskedArchivePassword, kArchivePasswordMask, kArchivePasswordLength
#include "diagnostics/bundle/archive_password_masked.inc"

namespace vx::diagnostics::bundle {
namespace {

constexpr std::size_t kCachedKeys = 4;

}  // namespace

std::shared_ptr<const ArchivePassword> ArchivePassword::built_in() {
  std::string text(kArchivePasswordLength, '\0');
  // Volatile reads keep the compiler from folding the unmasked text into the
  // program as constants.
  for (std::size_t i = 0; i < kArchivePasswordLength; ++i) {
    text[i] = static_cast<char>(kMaskedArchivePassword[i] ^ kArchivePasswordMask[i]);
  }
  auto password = std::shared_ptr<const ArchivePassword>(new ArchivePassword(text));
  OPENSSL_cleanse(text.data(), text.size());
  return password;
}

std::shared_ptr<const ArchivePassword> ArchivePassword::from_text(std::string_view utf8) {
  return std::shared_ptr<const ArchivePassword>(new ArchivePassword(utf8));
}

ArchivePassword::ArchivePassword(std::string_view utf8) : text_(utf8), utf16le_(sevenz::utf16le_from_utf8(utf8)) {}

ArchivePassword::~ArchivePassword() {
  OPENSSL_cleanse(text_.data(), text_.size());
  OPENSSL_cleanse(utf16le_.data(), utf16le_.size());
  for (auto& cached : keys_) OPENSSL_cleanse(cached.key.data(), cached.key.size());
}

ArchivePassword::Key ArchivePassword::key(const Salt& salt, unsigned cycles_power) const {
  return key(std::span<const std::uint8_t>(salt), cycles_power);
}

ArchivePassword::Key ArchivePassword::key(std::span<const std::uint8_t> salt, unsigned cycles_power) const {
  {
    std::lock_guard lock(mutex_);
    for (const auto& cached : keys_) {
      if (std::equal(cached.salt.begin(), cached.salt.end(), salt.begin(), salt.end()) &&
          cached.cycles_power == cycles_power) {
        return cached.key;
      }
    }
  }
  // Derived outside the lock: a second thread asking for another salt need
  // not wait a derivation for it.
  CachedKey fresh{std::vector<std::uint8_t>(salt.begin(), salt.end()), cycles_power,
                  internal::derive_7z_aes_key(utf16le_, salt, cycles_power)};
  std::lock_guard lock(mutex_);
  if (keys_.size() >= kCachedKeys) {
    OPENSSL_cleanse(keys_.front().key.data(), keys_.front().key.size());
    keys_.erase(keys_.begin());
  }
  keys_.push_back(fresh);
  const Key key = fresh.key;
  OPENSSL_cleanse(fresh.key.data(), fresh.key.size());
  return key;
}

}  // namespace vx::diagnostics::bundle
