// The URL parser on the links of a subscription (userinfo, port, query and
// an escaped name each) beside the floor of the bare work: each link cut at
// "://", "#", "?", "@", ":" and "/" with the standard finds and every piece
// copied into a kept string, as the parser keeps its fields' room. The query
// pairs of the same links beside the floor of a cut at "&" and "=".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "common/url.h"

namespace {

// 1,000 links of the kinds a subscription holds.
const std::vector<std::string>& share_urls() {
  static const std::vector<std::string> urls = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 1000; ++i) {
      const std::string n = std::to_string(i);
      switch (i % 4) {
        case 0:
          out.push_back("trojan://password-" + n + "@tr" + n +
                        ".example.com:443?sni=sni.example.com&type=grpc&serviceName=svc&allowInsecure=0#Trojan%20" + n);
          break;
        case 1:
          out.push_back("vless://3f1c2a4e-0000-4000-8000-00000000000" + std::to_string(i % 10) + "@vl" + n +
                        ".example.com:443?security=reality&pbk=publickeypublickeypublickey&sid=ab12&flow=xtls-rprx-"
                        "vision&type=tcp#VLESS%20" + n);
          break;
        case 2:
          out.push_back("hy2://password-" + n + "@hy" + n +
                        ".example.com:8443?sni=hy.example.com&obfs=salamander&obfs-password=o" + n +
                        "#%E9%A6%99%E6%B8%AF%20" + n);
          break;
        default:
          out.push_back("https://user:pa%20ss@[2001:db8::" + std::to_string(i % 100) + "]:8443/sub/path-" + n +
                        "/list?token=t" + n + "&flag#top");
          break;
      }
    }
    return out;
  }();
  return urls;
}

std::size_t total_bytes(const std::vector<std::string>& texts) {
  std::size_t bytes = 0;
  for (const std::string& text : texts) bytes += text.size();
  return bytes;
}

void BM_UrlParseShareLinks(benchmark::State& state) {
  const auto& urls = share_urls();
  vx::Url url;
  for (auto _ : state) {
    for (const std::string& text : urls) {
      if (!vx::parse_url_into(text, url)) state.SkipWithError("a link did not parse");
      benchmark::DoNotOptimize(url.path.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes(urls)));
}
BENCHMARK(BM_UrlParseShareLinks);

// Floor: the cuts every parse makes, each piece copied into kept room.
void BM_UrlFloorCutCopy(benchmark::State& state) {
  const auto& urls = share_urls();
  std::string pieces[6];
  for (auto _ : state) {
    for (std::string_view text : urls) {
      const std::size_t scheme = text.find("://");
      pieces[0].assign(text.substr(0, scheme));
      std::string_view rest = text.substr(scheme + 3);
      const std::size_t hash = rest.find('#');
      pieces[1].assign(hash == std::string_view::npos ? std::string_view() : rest.substr(hash + 1));
      rest = rest.substr(0, hash);
      const std::size_t question = rest.find('?');
      pieces[2].assign(question == std::string_view::npos ? std::string_view() : rest.substr(question + 1));
      rest = rest.substr(0, question);
      const std::size_t slash = rest.find('/');
      pieces[3].assign(slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash));
      rest = rest.substr(0, slash);
      const std::size_t at = rest.rfind('@');
      pieces[4].assign(at == std::string_view::npos ? std::string_view() : rest.substr(0, at));
      pieces[5].assign(rest.substr(at == std::string_view::npos ? 0 : at + 1));
      benchmark::DoNotOptimize(pieces[5].data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes(urls)));
}
BENCHMARK(BM_UrlFloorCutCopy);

std::vector<std::string> share_queries() {
  std::vector<std::string> queries;
  vx::Url url;
  for (const std::string& text : share_urls()) {
    if (vx::parse_url_into(text, url) && url.query) queries.push_back(*url.query);
  }
  return queries;
}

void BM_UrlFormPairs(benchmark::State& state) {
  const auto queries = share_queries();
  vx::FormPairs pairs;
  for (auto _ : state) {
    for (const std::string& query : queries) {
      pairs.assign(query);
      benchmark::DoNotOptimize(pairs.size());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes(queries)));
}
BENCHMARK(BM_UrlFormPairs);

// Floor: each query cut at "&" and "=", the pieces' places kept in a list
// whose room is kept, and the bytes copied once.
void BM_UrlFloorFormCut(benchmark::State& state) {
  const auto queries = share_queries();
  std::string bytes;
  std::vector<std::pair<std::string_view, std::string_view>> places;
  for (auto _ : state) {
    for (std::string_view query : queries) {
      bytes.assign(query);
      places.clear();
      for (std::size_t start = 0; start <= query.size();) {
        const std::size_t amp = std::min(query.find('&', start), query.size());
        const std::string_view pair = query.substr(start, amp - start);
        const std::size_t eq = pair.find('=');
        places.emplace_back(pair.substr(0, eq), eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
        start = amp + 1;
      }
      benchmark::DoNotOptimize(places.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes(queries)));
}
BENCHMARK(BM_UrlFloorFormCut);

}  // namespace
