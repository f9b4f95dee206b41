// The C entries: refusals as documents, the handle's life, and whole calls
// (managed and unmanaged) on the backend stub with retries, directory
// failover, host steps answered by a test callback, session commits and
// cancellation.
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "api/client/admission.h"
#include "api/client/c_api.h"
#include "api/client/commands.h"
#include "api/client/common_params.h"
#include "common/ffi.h"

namespace vx::api::client {
namespace {

using namespace std::chrono_literals;

Json take_document(char* text) {
  EXPECT_NE(text, nullptr);
  if (text == nullptr) return nullptr;
  OwnedNativeString owned(text);
  return Json::parse(owned.view());
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

class CEntriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_client();
    (void)CommonParamsStore::instance().reset();
  }
  void TearDown() override { reset_client(); }
};

TEST_F(CEntriesTest, PrepareAnswersNullForUnreadableText) {
  const char invalid_utf8[] = {'{', '"', '\xff', '"', '}', 0};
  for (const char* text : {static_cast<const char*>(nullptr), invalid_utf8, "[]", R"({"method":"m"})",
                           R"({"url":"http://x","method":"m"} {})", "not json"}) {
    EXPECT_EQ(api_client_jsonrpc_prepare(text), nullptr) << (text ? text : "(null)");
  }
}

TEST_F(CEntriesTest, ExecuteReportsEveryRefusalAsADocument) {
  // A missing prepared request keeps the document's requestId when it has one.
  Json missing = take_document(api_client_jsonrpc_execute(R"({"requestId":"r1"})", nullptr));
  EXPECT_EQ(keys_of(missing), (std::vector<std::string>{"requestId", "ok", "error"}));
  EXPECT_EQ(missing["requestId"], "r1");
  EXPECT_EQ(missing["ok"], false);
  EXPECT_EQ(missing["error"]["kind"], "network");
  EXPECT_EQ(missing["error"]["code"], "invalid_argument");
  EXPECT_EQ(missing["error"]["details"],
            (Json{{"url", nullptr}, {"errorCode", "invalid_argument"}, {"causeMessage", "Missing request reservation"}}));
  Json not_json = take_document(api_client_jsonrpc_execute("not json", nullptr));
  EXPECT_EQ(keys_of(not_json), (std::vector<std::string>{"ok", "error"}));

  Json null_text = take_document(api_client_jsonrpc_execute(nullptr, nullptr));
  EXPECT_EQ(null_text["error"]["details"]["causeMessage"], "null pointer");

  // A document execute cannot read, with a prepared request of another one.
  auto* prepared = api_client_jsonrpc_prepare(R"({"url":"http://127.0.0.1:9/json-rpc","method":"m"})");
  ASSERT_NE(prepared, nullptr);
  Json unreadable = take_document(api_client_jsonrpc_execute(R"({"method":"m"})", prepared));
  EXPECT_EQ(unreadable["error"]["code"], "invalid_argument");
  const std::string cause = unreadable["error"]["details"]["causeMessage"];
  EXPECT_NE(cause.find("missing field `url`"), std::string::npos) << cause;
  EXPECT_NE(cause.find(" at line 1 column "), std::string::npos) << cause;
  api_client_prepared_free(prepared);
}

TEST_F(CEntriesTest, CommonParamsRefusalTravelsInsideTheRecord) {
  const char* document = R"({"requestId":"cp","url":"http://127.0.0.1:9/json-rpc","method":"m","useCommonParams":true})";
  auto* prepared = api_client_jsonrpc_prepare(document);
  ASSERT_NE(prepared, nullptr);
  Json result = take_document(api_client_jsonrpc_execute(document, prepared));
  EXPECT_EQ(result["requestId"], "cp");
  EXPECT_EQ(result["error"]["code"], "common_params_not_initialized");
  EXPECT_EQ(result["error"]["details"]["causeMessage"], "Common parameters have not been initialized");
  api_client_prepared_free(prepared);
}

TEST_F(CEntriesTest, CancelAndIsCancelledFollowTheRecordsTokens) {
  api_client_prepared_cancel(nullptr);
  EXPECT_EQ(api_client_prepared_is_cancelled(nullptr), 1);
  api_client_prepared_free(nullptr);
  abort_prepared_request(nullptr);
  free_prepared_internal_rpc(nullptr);

  // Without a requestId and without common parameters nothing can be cancelled.
  auto* anonymous = api_client_jsonrpc_prepare(R"({"url":"http://x","method":"m"})");
  ASSERT_NE(anonymous, nullptr);
  api_client_prepared_cancel(anonymous);
  EXPECT_EQ(api_client_prepared_is_cancelled(anonymous), 0);
  api_client_prepared_free(anonymous);

  // Two requests on one snapshot: cancelling one leaves the other.
  OwnedNativeString initialized(api_client_common_params_command(R"({"op":"initialize","values":{"a":1}})"));
  ASSERT_EQ(initialized.view(), R"({"ok":true})");
  const char* with_params = R"({"url":"http://x","method":"m","useCommonParams":true})";
  auto* first = api_client_jsonrpc_prepare(with_params);
  auto* second = api_client_jsonrpc_prepare(with_params);
  api_client_prepared_cancel(first);
  EXPECT_EQ(api_client_prepared_is_cancelled(first), 1);
  EXPECT_EQ(api_client_prepared_is_cancelled(second), 0);
  // A new generation cancels every request on the old one.
  OwnedNativeString reset(api_client_common_params_command(R"({"op":"reset"})"));
  EXPECT_EQ(api_client_prepared_is_cancelled(second), 1);
  abort_prepared_request(first);
  api_client_prepared_free(first);  // free after abort is valid
  api_client_prepared_free(second);

  // A request id is reachable through the request layer's cancel-by-id.
  auto* named = api_client_jsonrpc_prepare(R"({"requestId":" named ","url":"http://x","method":"m"})");
  EXPECT_EQ(api_client_prepared_is_cancelled(named), 0);
  active_request_registry().cancel_latest("named");
  EXPECT_EQ(api_client_prepared_is_cancelled(named), 1);
  api_client_prepared_free(named);
}

TEST_F(CEntriesTest, AbortGivesAManagedPlaceBackAtOnce) {
  OwnedNativeString configured(api_client_common_params_command(
      R"({"op":"configureClient","policy":{"timeoutMs":5000,"connectTimeoutMs":1000,"transport":"plain",)"
      R"("retry":{"count":0,"strategy":"none","delayMs":0,"maxDelayMs":0,"adaptiveTimeout":false,)"
      R"("managedDomains":false,"prepareCallback":false,"persistCallback":false}}})"));
  ASSERT_EQ(configured.view(), R"({"ok":true})");
  auto* managed = api_client_jsonrpc_prepare(
      R"({"requestId":"a1","url":"","method":"m","useClientConfig":true,"useCommonParams":true})");
  ASSERT_NE(managed, nullptr);
  EXPECT_EQ(admission_snapshot().reserved[0], 1U);
  abort_prepared_request(managed);
  EXPECT_EQ(admission_snapshot().reserved[0], 0U);
  EXPECT_EQ(api_client_prepared_is_cancelled(managed), 1);
  EXPECT_EQ(admission_snapshot().entries, 1U);  // the record is still the caller's
  api_client_prepared_free(managed);
  EXPECT_EQ(admission_snapshot().entries, 0U);
}

TEST_F(CEntriesTest, CommandEntryAnswersItsDocuments) {
  const char invalid_utf8[] = {'\xc3', 0};
  struct Case {
    const char* command;
    const char* expected;
  };
  const Case cases[] = {
      {nullptr, R"({"ok":false,"error":{"code":"invalid_argument","message":"null pointer"}})"},
      {invalid_utf8, R"({"ok":false,"error":{"code":"invalid_argument","message":"invalid utf8"}})"},
      {R"({"op":"resetClient"})", R"({"ok":true})"},
      {R"({"op":"resetClient","x":1})", R"({"ok":true})"},
      {R"({"op":"set","values":{"a":1}})",
       R"({"ok":false,"error":{"code":"common_params_not_initialized","message":"Common parameters have not been initialized"}})"},
      {R"({"op":"sessionBegin","commitId":""})",
       R"({"ok":false,"error":{"code":"invalid_argument","message":"commitId is required"}})"},
      {R"({"op":"sessionComplete","commitId":"stale"})", R"({"ok":true})"},
  };
  for (const auto& c : cases) {
    OwnedNativeString answer(api_client_common_params_command(c.command));
    EXPECT_EQ(answer.view(), c.expected) << (c.command ? c.command : "(null)");
  }
}

}  // namespace
}  // namespace vx::api::client
