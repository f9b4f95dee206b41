#include "platform/system_identity.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

#include "common/unique_fd.h"

namespace vx::platform {

std::optional<std::array<std::uint32_t, 3>> parse_kernel_release(std::string_view release) {
  std::array<std::uint32_t, 3> numbers{};
  const char* at = release.data();
  const char* end = release.data() + release.size();
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i > 0) {
      if (at == end || *at != '.') return std::nullopt;
      ++at;
    }
    auto [next, ec] = std::from_chars(at, end, numbers[i]);
    if (ec != std::errc() || next == at) return std::nullopt;
    at = next;
  }
  return numbers;
}

std::optional<std::array<std::uint32_t, 3>> SystemIdentity::kernel_version() const {
  utsname names{};
  if (::uname(&names) != 0) return std::nullopt;
  return parse_kernel_release(names.release);
}

Result<std::string> SystemIdentity::host_name() const {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return make_error("host_name", std::strerror(errno));
  return std::string(name);
}

Result<std::string, SystemFileFailure> SystemIdentity::read(std::string_view relative, std::size_t capacity) const {
  const auto path = root_ / relative;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return SystemFileFailure{true, errno};
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return SystemFileFailure{false, errno};
    }
    if (got == 0) break;
    if (bytes.size() + static_cast<std::size_t>(got) > capacity) return SystemFileFailure{false, EOVERFLOW};
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

}  // namespace vx::platform
