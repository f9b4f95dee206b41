#pragma once
// The updater's C interface, called by the "AppUpdaterDecision" and
// "AppUpdaterDownload" modules. Texts are NUL-terminated UTF-8; answers are
// compact JSON documents (native strings, released with native_string_free),
// an object with the one member "error" on failure, or null after a fault.

#include <cstdint>

extern "C" {

// (context, bytes received so far, total as the transfer reports it).
typedef void (*UpdaterProgressCallback)(void* context, std::uint64_t downloaded, std::uint64_t total);

// The decision document for the bundle's input (see files/README.md).
char* app_updater_decide(const char* input);

// {"id":"N"}; the options must carry "sha256", the installer's digest.
char* app_updater_download_create(const char* url, const char* destination, const char* options);
// The outcome document: "published", "cancelled", "discarded" or "failed".
char* app_updater_download_run(const char* id, UpdaterProgressCallback progress, void* context);
void app_updater_download_cancel(const char* id);
void app_updater_download_discard(const char* id);
void app_updater_download_release(const char* id);

}  // extern "C"
