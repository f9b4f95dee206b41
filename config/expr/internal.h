#pragma once
// Shared by the override language's sources; not part of the public header.

#include <cstdint>
#include <string>

#include "common/result.h"
#include "config/expr_syntax/errors.h"

namespace vx::expr {

// Limits that keep hostile programs and patterns bounded in time and memory.
inline constexpr std::size_t kMaxValueDepth = 512;      // nesting of built values
inline constexpr std::size_t kMaxStringBytes = 32u << 20;
inline constexpr std::size_t kMaxCollectionItems = 1u << 20;
inline constexpr std::size_t kMaxResults = 1u << 20;    // values in one result list
inline constexpr std::size_t kMaxTotalBytes = 64u << 20;  // footprint of built values
inline constexpr std::uint64_t kMaxComparisons = 50000000;  // pairwise element work of one call

}  // namespace vx::expr
