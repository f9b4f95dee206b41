// Any answer decodes, for both transports, into a result or an error that
// has a message and details; only a business error carries a businessCode;
// the result document written from it is valid JSON with its members in
// their order.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "api/client/results.h"
#include "api/client/transport.h"
#include "api/client/wire.h"
#include "common/json_reader.h"

namespace {
void check(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vx::api::client;
  FuzzedDataProvider in(data, size);
  vx::api::FetchResult response;
  if (in.ConsumeBool()) response.status = in.ConsumeIntegralInRange<std::uint16_t>(100, 599);
  static const char* kTypes[] = {"application/json", "text/plain", "text/html", "application/problem+json", ""};
  response.headers.push_back(vx::api::Header{"Content-Type", kTypes[in.ConsumeIntegralInRange<int>(0, 4)]});
  const bool seal = in.ConsumeBool();
  std::string body = in.ConsumeRemainingBytesAsString();
  // Half of the inputs go through the cipher, so the decoder sees valid
  // cipher text whose plain text is the fuzzer's.
  if (seal) {
    auto sealed = encrypt_payload(body, payload_secrets());
    if (sealed.ok()) body = std::move(sealed).value();
  }
  response.body.assign(body.begin(), body.end());
  for (const auto transport : {Transport::kPlain, Transport::kEncrypted}) {
    RpcOutcome outcome = decode_rpc_response(response, transport, "M", "1-id", "https://x/json-rpc");
    vx::RequestResult result;
    if (auto* value = std::get_if<nlohmann::ordered_json>(&outcome)) {
      result.ok = true;
      result.result = std::move(*value);
    } else {
      const auto& error = std::get<vx::RequestError>(outcome);
      check(error.details.has_value());
      check(!error.message.empty() || error.kind == vx::ApiErrorKind::kBusiness);
      check(error.business_code.has_value() == (error.kind == vx::ApiErrorKind::kBusiness));
      if (!response.status) check(error.kind == vx::ApiErrorKind::kNetwork);
      result.error = error;
    }
    const std::string document = build_response_envelope(result);
    // Read as the bundle's side reads it: numbers past their kinds as written.
    auto read = vx::json::parse_json_document(
        document, vx::json::JsonReaderOptions{.numerals_in_values = vx::json::NumeralsInValues::kAsWritten});
    check(read.ok() && read.value().is_object());
    const auto& parsed = read.value();
    check(parsed.begin().key() == "ok");
    if (!result.ok) check(parsed.at("error").contains("details"));
  }
  return 0;
}
