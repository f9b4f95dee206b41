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

// Releases a byte buffer given as its three words; the length is not used.
// A null pointer or a capacity of 0 is left alone.
void api_client_bytes_free(std::uint8_t* data, std::size_t len, std::size_t capacity);

}  // extern "C"
