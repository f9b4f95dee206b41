#pragma once
// The purchase flow's C interface, called by the "PaymentServerCxx" module:
// the loopback payment page server and the recovery commands. No entry lets a
// fault unwind into its caller.

#include <cstddef>
#include <cstdint>

extern "C" {

// Filled by payment_start_html_server; the caller zero-fills it.
struct HtmlServerStartResult {
  std::uint16_t port;
  char message[256];  // a NUL-terminated failure message (at most 255 bytes), may be empty
};

// Starts a page server for the NUL-terminated UTF-8 HTML text on 127.0.0.1 at
// a port the system picks. 0 on success (port written), -1 to -9 on failure.
std::int32_t payment_start_html_server(const char* html, HtmlServerStartResult* result);

// The static text of a start code; never released.
const char* payment_server_error_text(std::int32_t code);

// 0 waiting, 1 connected, 2 served, 3 expired; -1 when no server is known
// for the port.
std::int32_t payment_html_server_outcome(std::int32_t port);

// Writes the page's secret path ("/" and 32 hex digits, NUL-terminated) into
// `buffer`. 0 on success; -1 for a port without a server or a buffer too small.
std::int32_t payment_html_server_page_path(std::int32_t port, char* buffer, std::size_t capacity);

// Runs one recovery command (UTF-8 JSON text of `length` bytes). Returns an
// error text, or null; the answer text goes to *output. Status 0 success, 1
// invalid argument, 12 internal fault. Both texts are native strings
// (native_string_free); at most one of them is handed back.
char* payment_recovery_command(const char* input, std::size_t length, char** output, std::int32_t* status);

}  // extern "C"
