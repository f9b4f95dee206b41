#pragma once
// The floor of the HTTP benchmarks: one reused libcurl handle fetching one
// URL again and again, nothing else.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <string>

namespace vx::bench {

inline std::size_t keep_raw_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Runs the benchmark loop; a failed or short answer stops it with an error.
// `ca_file` may be empty; `http_version` is one of CURL_HTTP_VERSION_*.
inline void run_raw_libcurl_gets(benchmark::State& state, const std::string& url, long http_version,
                                 const std::string& ca_file, std::size_t body_size) {
  CURL* handle = curl_easy_init();
  std::string body;
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, http_version);
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  if (!ca_file.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, keep_raw_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    body.clear();
    if (curl_easy_perform(handle) != CURLE_OK || body.size() != body_size) {
      curl_easy_cleanup(handle);
      return state.SkipWithError("request failed");
    }
  }
  curl_easy_cleanup(handle);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace vx::bench
