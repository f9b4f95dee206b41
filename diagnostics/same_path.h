#pragma once
// Two spellings of one folder: paths compared component by component, so a
// repeated or trailing separator and a "." component add nothing, while ".."
// stays a component of its own (nothing is resolved against the disk or
// folded lexically).

#include <filesystem>
#include <vector>

namespace vx::diagnostics {

inline bool same_path_by_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto components = [](const std::filesystem::path& path) {
    std::vector<std::filesystem::path> out;
    for (const auto& part : path) {
      if (!part.empty() && part != ".") out.push_back(part);
    }
    return out;
  };
  return components(a) == components(b);
}

}  // namespace vx::diagnostics
