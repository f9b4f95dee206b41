/*
 * Checks the error builders field by field and the written result document as text. Most document
 * cases fill a RequestResult by hand, pass it through build_response_envelope and compare the
 * string or look for a fragment in it. One document also goes through python_view, so that a
 * second JSON reader confirms the member order, the escaping and the form of the numbers. The
 * cases need no backend and share no state.
 */
#include "api/client/results.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "testing/oracle.h"

namespace vx::api::client {
namespace {

using Json = nlohmann::ordered_json;

// python3 reads the document with its member order kept and writes back what
// it saw: the order of keys at every level, "businessCode" as Python read it.
std::string python_view(const std::string& document) {
  // object_pairs_hook=list turns an object into a list of (key, value) tuples, which is how walk
  // tells it from a JSON array. parse_float=str keeps a fraction's own digits, so 40001.0 comes
  // back as the string "40001.0", while an integer such as 200 stays a number.
  return vx::testing::oracle_output(
      "python3 -c 'import json,sys\n"
      "def walk(v):\n"
      "  if isinstance(v, list) and v and all(isinstance(p, tuple) for p in v): return [[k, walk(x)] for k, x in v]\n"
      "  return v\n"
      "d = json.loads(open(sys.argv[1]).read(), object_pairs_hook=list, parse_float=str)\n"
      "print(json.dumps(walk(d), separators=(\",\",\":\")))'",
      document, "envelope");
}

TEST(ResultDocument, MembersOrderAndValuesReadBackByPython) {
  RequestResult missing;
  // No request id, status or response URL is set, and the document leaves those members out,
  // whereas the missing URL inside the details is written as null.
  missing.error = transport_error("invalid_argument", "Missing request reservation", std::nullopt);
  const std::string missing_text = build_response_envelope(missing);
  EXPECT_EQ(missing_text,
            std::string(R"({"ok":false,"error":{"kind":"network","message":")") + std::string(kGenericNetworkMessage) +
                R"(","code":"invalid_argument","details":{"url":null,"errorCode":"invalid_argument","causeMessage":"Missing request reservation"}}})");

  RequestResult business;
  business.request_id = "r1";
  business.status = 200;
  business.response_url = "https://x/json-rpc";
  business.error = request_error(ApiErrorKind::kBusiness, "Denied \"\u00e9\"", std::nullopt, Json(nullptr));
  business.error->business_code = 40001;
  EXPECT_EQ(python_view(build_response_envelope(business)),
            R"([["requestId","r1"],["ok",false],["status",200],["responseUrl","https://x/json-rpc"],)"
            R"(["error",[["kind","business"],["message","Denied \"\u00e9\""],["businessCode","40001.0"],)"
            R"(["details",null]]]])"
            "\n");

  // JSON has no spelling for infinity or NaN, so both have to come out as null to keep the
  // document readable.
  for (double odd : {std::numeric_limits<double>::infinity(), std::nan("")}) {
    business.error->business_code = odd;
    EXPECT_NE(build_response_envelope(business).find(R"("businessCode":null)"), std::string::npos);
  }
  business.error->business_code = 1001;
  // The comma in the pattern pins the end of the number: 1001.05 would not match, and another
  // member has to follow.
  EXPECT_NE(build_response_envelope(business).find(R"("businessCode":1001.0,)"), std::string::npos);
  business.error->business_code = -0.5;
  EXPECT_NE(build_response_envelope(business).find(R"("businessCode":-0.5,)"), std::string::npos);

  RequestResult null_result;
  null_result.ok = true;
  // An optional holding a JSON null differs from an empty one: the first writes "result":null, the
  // second, below, writes no "result" at all.
  null_result.result = Json(nullptr);
  EXPECT_EQ(build_response_envelope(null_result), R"({"ok":true,"result":null})");
  RequestResult no_result;
  no_result.ok = true;
  EXPECT_EQ(build_response_envelope(no_result), R"({"ok":true})");
}

TEST(ResultDocument, ErrorBuilders) {
  const RequestError t = transport_error("request_timeout", "timed out", "https://x");
  EXPECT_EQ(t.kind, ApiErrorKind::kNetwork);
  EXPECT_EQ(t.message, kGenericNetworkMessage);
  EXPECT_EQ(t.details->dump(), R"({"url":"https://x","errorCode":"request_timeout","causeMessage":"timed out"})");

  const RequestResult callback = failure_result("callback_failed", "host said no", " r ");
  EXPECT_EQ(callback.request_id, " r ");
  EXPECT_EQ(callback.error->kind, ApiErrorKind::kInternal);
  EXPECT_EQ(callback.error->message, "host said no");
  EXPECT_EQ(callback.error->details->dump(),
            R"({"url":null,"errorCode":"callback_failed","causeMessage":"host said no"})");
  // Another code keeps the network kind and the generic message, so the cause "late" shows only in
  // the details.
  const RequestResult timeout = failure_result("request_timeout", "late", std::nullopt);
  EXPECT_EQ(timeout.error->kind, ApiErrorKind::kNetwork);
  EXPECT_EQ(timeout.error->message, kGenericNetworkMessage);
  EXPECT_EQ(timeout.error->details->at("causeMessage"), "late");
  EXPECT_FALSE(timeout.ok || timeout.status || timeout.response_url || timeout.result);

  const RequestError decrypt = decrypt_failed_error("bad", Json{{"status", 200}});
  EXPECT_EQ(decrypt.kind, ApiErrorKind::kInternal);
  EXPECT_EQ(decrypt.code, "decrypt_failed");
  EXPECT_EQ(decrypt.message, "bad");

  const RequestError non_json = non_json_error(Json(nullptr), json::JsonError{"expected value", 1, 1});
  EXPECT_EQ(non_json.kind, ApiErrorKind::kFormat);
  EXPECT_FALSE(non_json.code);
  EXPECT_EQ(non_json.format_kind, "non_json");
  EXPECT_EQ(non_json.details->dump(), R"({"parseError":"expected value at line 1 column 1"})");
  // An array is replaced by a fresh object, and a position of 0, 0 adds no "at line" text to the
  // message.
  EXPECT_EQ(non_json_error(Json::array({1}), json::JsonError{"x", 0, 0}).details->dump(), R"({"parseError":"x"})");
}

}  // namespace
}  // namespace vx::api::client
