#pragma once
// The C interface between the module layer and the native logic: native string
// results, native byte buffers and the entry rules every component shares.

#include <cstddef>
#include <cstdint>

extern "C" {

// Releases a native string result. Clears the first byte before the block goes
// back to the heap, so a caller that keeps a stale pointer reads an empty text.
void native_string_free(char* text);

// A byte result of the native side: released only through api_client_bytes_free.
struct NativeByteBuffer {
  std::uint8_t* data;
  std::size_t len;
  std::size_t capacity;
};

void api_client_bytes_free(NativeByteBuffer buffer);

}  // extern "C"
