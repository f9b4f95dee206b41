#pragma once
// The file manager's C interface, called by the "FileManagerCxx" module on
// its worker threads. Texts are NUL-terminated UTF-8 (a written text crosses
// with its length). Answers are native string results in the result envelope
// form ({"ok":true,"value":..} or {"ok":false,"error":..}), released with
// native_string_free; whole-file and handle reads fill a FileBytesResult whose
// data goes back through api_client_bytes_free. Base folders are absolute
// paths or null (an empty or blank one counts as null). No entry lets a fault
// escape: it answers a failure envelope, or null when not even that can be made.

#include <cstddef>
#include <cstdint>

extern "C" {

struct FileBytesResult {
  std::uint8_t* data;     // null on failure; a placeholder for no bytes
  std::uint64_t length;
  std::uint64_t capacity;
  char* error;            // the failure text (a native string), or null
  bool end_of_data;       // handle reads only: nothing was left to read
};

// (context, bytes written so far, declared total or 0), on the transfer's thread.
typedef void (*DownloadProgressCallback)(void* context, std::uint64_t downloaded, std::uint64_t total);

char* file_manager_resolve_path(const char* path, const char* base_dir);
char* file_manager_read_text_file(const char* path, const char* base_dir);
void file_manager_read_file(FileBytesResult* result, const char* path, const char* base_dir);
char* file_manager_mkdir(const char* path, const char* base_dir, bool recursive);
char* file_manager_read_dir(const char* path, const char* base_dir);
char* file_manager_remove(const char* path, const char* base_dir, bool recursive);
char* file_manager_copy_file(const char* from, const char* to, const char* from_base, const char* to_base);
char* file_manager_rename(const char* old_path, const char* new_path, const char* old_base, const char* new_base);
char* file_manager_exists(const char* path, const char* base_dir);
char* file_manager_stat(const char* path, const char* base_dir);
char* file_manager_write_text_file(const char* path, const char* content, std::size_t content_length,
                                   const char* base_dir, bool append, bool create_dirs);
char* file_manager_write_file(const char* path, const std::uint8_t* bytes, std::uint64_t count, const char* base_dir,
                              bool append, bool create_dirs);

char* file_manager_download_file(const char* url, const char* dest_path, const char* options_json,
                                 DownloadProgressCallback progress, void* context);
char* file_manager_create_download_task(const char* url, const char* dest_path, const char* options_json);
char* file_manager_run_download_task(const char* id, DownloadProgressCallback progress, void* context);
void file_manager_cancel_download_task(const char* id);
void file_manager_release_download_task(const char* id);

char* file_manager_open_file(const char* path, bool read, bool write, bool append, bool truncate, bool create,
                             bool create_new, const char* base_dir);
char* file_manager_close_file(double handle_id);
void file_manager_read_from_handle(FileBytesResult* result, double handle_id, double length);
char* file_manager_seek_handle(double handle_id, double offset, double whence);
char* file_manager_stat_handle(double handle_id);
char* file_manager_write_to_handle(double handle_id, const std::uint8_t* bytes, std::uint64_t count);
char* file_manager_truncate_handle(double handle_id, double length);

}  // extern "C"
