#pragma once
// What the machine says about itself: the kernel's version, the host name,
// and small files under a root folder ("/" for the machine; tests point it at
// a tree of their own): the firmware's product name and the machine id.
//
// Threads: any; nothing is kept between calls.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vx::platform {

inline constexpr std::string_view kProductNameFile = "sys/class/dmi/id/product_name";
inline constexpr std::string_view kMachineIdFile = "etc/machine-id";

// Why a small system file gave no text: the step and the system's error number.
struct SystemFileFailure {
  bool opening = true;  // else reading
  int error = 0;
};

// The leading numbers of a kernel release text ("6.1.0-18-amd64" gives
// 6, 1, 0); none unless three numbers lead it.
std::optional<std::array<std::uint32_t, 3>> parse_kernel_release(std::string_view release);

class SystemIdentity {
 public:
  explicit SystemIdentity(std::filesystem::path root = "/") : root_(std::move(root)) {}
  const std::filesystem::path& root() const { return root_; }

  // The running kernel's version (uname).
  std::optional<std::array<std::uint32_t, 3>> kernel_version() const;
  // The host name; the system's error number on failure.
  Result<std::string> host_name() const;
  // A file under the root, read whole: EOVERFLOW (reading) when it holds
  // more than `capacity` bytes.
  Result<std::string, SystemFileFailure> read(std::string_view relative, std::size_t capacity) const;

 private:
  std::filesystem::path root_;
};

}  // namespace vx::platform
