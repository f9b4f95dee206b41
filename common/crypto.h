#pragma once
// Digests, encodings and random tokens, all through OpenSSL 3.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vx {

std::string hex_encode(std::string_view bytes);  // lowercase
Result<std::string> hex_decode(std::string_view text);

std::string base64_encode(std::string_view bytes);
// Strict standard-alphabet base64 with padding; no white space, no junk after padding.
Result<std::string> base64_decode(std::string_view text);

std::string sha256(std::string_view bytes);  // 32 raw bytes
std::string sha256_hex(std::string_view bytes);
Result<std::string> sha256_file_hex(const std::filesystem::path& path);
// The digest of what an open file holds from its start, read with pread (its
// position is left alone); `shown` names it in the message of a failed read.
Result<std::string> sha256_fd_hex(int fd, const std::filesystem::path& shown);
std::string hmac_sha256(std::string_view key, std::string_view message);  // 32 raw bytes

// Bytes from the system random source.
Result<std::string> random_bytes(std::size_t count);
// Replaces the system random source (tests make it fail); null restores it.
using RandomSource = Result<std::string> (*)(std::size_t count);
void set_random_source(RandomSource source);
// Sets OpenSSL up now, without its exit clean-up (it also runs before main).
// OpenSSL frees a thread's per-thread state when the thread ends, but only
// until that clean-up has run; threads of process-wide queues end later.
void init_crypto_before_workers();
// 64 lowercase hexadecimal characters from 32 random bytes.
Result<std::string> random_token_hex();

}  // namespace vx
