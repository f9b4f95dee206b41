#include "platform/thread_name.h"

#include <pthread.h>

#include <string>

namespace vx::platform {

std::string_view system_thread_name(std::string_view name) {
  if (name.size() <= kSystemThreadNameLimit) return name;
  std::size_t cut = kSystemThreadNameLimit;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

bool name_current_thread(std::string_view name) {
  std::string text(system_thread_name(name));
  return ::pthread_setname_np(::pthread_self(), text.c_str()) == 0;
}

}  // namespace vx::platform
