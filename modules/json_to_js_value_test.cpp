#include "modules/json_to_js_value.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vx::modules {
namespace {

std::vector<std::string> names(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [name, value] : object.items()) out.push_back(name);
  return out;
}

TEST(JsonToJsValueTest, ObjectsAtEveryDepthComeInByteOrderOfTheirNames) {
  // Written in the order a native writer might use; "\xc3\xa9" (é) is above
  // every ASCII byte, "B" below "a", "10" below "9".
  const Json written = Json::parse(
      R"({"requestId":"r","ok":true,"status":200,"result":{"z":1,"\u00e9":2,"a":{"9":0,"10":0},"B":[{"y":1,"x":2}]},"__proto__":{"polluted":true}})");
  const Json value = json_to_js_value(written);
  EXPECT_EQ(names(value), (std::vector<std::string>{"__proto__", "ok", "requestId", "result", "status"}));
  EXPECT_EQ(names(value["result"]), (std::vector<std::string>{"B", "a", "z", "\xc3\xa9"}));
  EXPECT_EQ(names(value["result"]["a"]), (std::vector<std::string>{"10", "9"}));
  EXPECT_EQ(names(value["result"]["B"][0]), (std::vector<std::string>{"x", "y"})) << "inside arrays too";
  EXPECT_EQ(nlohmann::json::parse(value.dump()), nlohmann::json::parse(written.dump())) << "only reordered";
  // The sorted map of the plain JSON type gives the same value.
  EXPECT_EQ(json_to_js_value(nlohmann::json::parse(written.dump())).dump(), value.dump());
}

TEST(JsonToJsValueTest, ScalarsPassAndWhatTheScriptCannotReadBecomesUndefined) {
  const std::pair<Json, Json> cases[] = {
      {Json(nullptr), Json(nullptr)},
      {Json(false), Json(false)},
      {Json(-3), Json(-3)},
      {Json(18446744073709551615ULL), Json(18446744073709551615ULL)},
      {Json(1.5), Json(1.5)},
      {Json("text"), Json("text")},
      {Json::array({2, 1}), Json::array({2, 1})},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(json_to_js_value(in), out) << in.dump();
  EXPECT_TRUE(json_to_js_value(array_buffer({1, 2})).is_discarded());
  EXPECT_TRUE(json_to_js_value(undefined()).is_discarded());
  EXPECT_TRUE(json_to_js_value(Json{{"body", array_buffer({1})}})["body"].is_discarded());
}

}  // namespace
}  // namespace vx::modules
