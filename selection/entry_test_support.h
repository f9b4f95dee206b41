#pragma once
// Calling a selection entry as the module does: copy the native string and
// release it.

#include <string>

#include "common/native_string.h"

namespace vx::selection::test {

// The entry's answer, or "<null>" when it answered null.
inline std::string call(char* (*entry)(const char*), const char* argument) {
  char* answer = entry(argument);
  if (answer == nullptr) return "<null>";
  std::string copy(answer);
  native_string_free(answer);
  return copy;
}

inline std::string call(char* (*entry)(const char*), const std::string& argument) {
  return call(entry, argument.c_str());
}

}  // namespace vx::selection::test
