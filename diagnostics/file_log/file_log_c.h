#pragma once
// The flat C interface of the file log for the module layer: session and
// plain handles, appends, flush, path, listing, tail, clear, the native
// logger's level, and the calling thread's last error.
//
// Conventions: int entries answer 0 or -1, pointer entries null on failure;
// the message of a failure is in the calling thread's last-error slot
// (`file_log_last_error`). Texts are native strings (native_string_free),
// string lists are released with file_log_free_string_list. Any thread may
// call any entry; no fault crosses it.

#include <cstddef>
#include <cstdint>

extern "C" {

struct FileLogHandleObject;  // opaque; one per handle given out

std::int32_t file_log_configure_session(const char* root, const char* session_id, std::uint32_t level);
FileLogHandleObject* file_log_current();
FileLogHandleObject* file_log_open(const char* directory, const char* file_name, std::uint64_t max_bytes,
                                   std::uint32_t history);
void file_log_release(FileLogHandleObject* handle);
char* file_log_path(FileLogHandleObject* handle);
std::int32_t file_log_append_lines(FileLogHandleObject* handle, const char* const* lines, std::size_t count);
std::int32_t file_log_flush_handle(FileLogHandleObject* handle);
char** file_log_list_files(FileLogHandleObject* handle, std::size_t* count);
void file_log_free_string_list(char** array, std::size_t count);
char* file_log_read_tail(FileLogHandleObject* handle, std::uint64_t max_bytes);
std::int32_t file_log_clear(FileLogHandleObject* handle);
std::int32_t file_log_install_logger(const char* directory, const char* file_name, std::uint32_t level);
std::int32_t file_log_uninstall_logger();
// Owned by the native side; valid until the next failing entry on this thread.
const char* file_log_last_error();

}  // extern "C"
