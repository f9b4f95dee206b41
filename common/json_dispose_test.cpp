#include "common/json_dispose.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <new>
#include <string>

#include "common/json_reader.h"
#include "testing/peers/allocation_faults.h"

namespace vx::json {
namespace {

using Json = nlohmann::ordered_json;

// Whether `step` ran without asking for memory. The first allocation it
// asks for fails: inside a teardown, that ends the test program.
template <typename Step>
bool asks_for_no_memory(const Step& step) {
  vx::testing::fail_allocation_after(0);
  step();
  const bool none = vx::testing::allocations_before_failure() == 0;
  vx::testing::fail_allocation_after(-1);
  return none;
}

// `levels` containers, each the only child of the one before, built by hand:
// far deeper than a recursive teardown could go.
template <typename Value>
Value chain(std::size_t levels, bool objects) {
  Value root = objects ? Value::object() : Value::array();
  Value* at = &root;
  for (std::size_t i = 1; i < levels; ++i) {
    const bool object = objects && i % 2 == 0;
    Value next = object ? Value::object() : Value::array();
    if (at->is_object()) {
      (*at)["leaf"] = "a text too long to be kept inside the string itself";
      at = &((*at)["next"] = std::move(next));
    } else {
      at->push_back(static_cast<std::uint64_t>(i));
      at->push_back(std::move(next));
      at = &at->back();
    }
  }
  return root;
}

// A spine whose every level holds, before the rest of the spine, a chain
// deeper than the ancestors the walk keeps: the walk lets ancestors go and
// finds them again many times over.
Json comb(std::size_t spine, std::size_t teeth) {
  Json root = Json::array();
  Json* at = &root;
  for (std::size_t i = 0; i < spine; ++i) {
    at->push_back(chain<Json>(teeth, i % 2 == 0));
    at->push_back(Json::object({{"rest", Json::array()}}));
    at = &at->back()["rest"];
  }
  return root;
}

TEST(JsonDisposeTest, TearsAnyShapeDownWithoutAskingForMemory) {
  const struct {
    const char* name;
    std::function<Json()> make;
  } cases[] = {
      {"a wide array", [] { return Json(Json::array_t(1'000'000, Json(7))); }},
      {"a wide object",
       [] {
         Json object = Json::object();
         auto& members = object.get_ref<Json::object_t&>();  // keys known apart: no search for each
         for (int i = 0; i < 100'000; ++i) members.emplace_back(std::to_string(i), Json::array({i, "x", Json::object()}));
         return object;
       }},
      {"arrays 100,000 deep", [] { return chain<Json>(100'000, false); }},
      {"objects and arrays 100,000 deep", [] { return chain<Json>(100'000, true); }},
      {"deep chains side by side", [] { return comb(500, 1'100); }},
      {"an ArrayBuffer and a text",
       [] { return Json::array({Json::binary(std::vector<std::uint8_t>(4096, 1)), std::string(4096, 'x')}); }},
      {"empty containers", [] { return Json::array({Json::array(), Json::object(), Json::array({Json::array()})}); }},
      {"a scalar", [] { return Json(std::string(100, 'x')); }},
  };
  for (const auto& c : cases) {
    Json value = c.make();
    EXPECT_TRUE(asks_for_no_memory([&] { dispose(value); })) << c.name;
    EXPECT_TRUE(value.is_null()) << c.name;
  }
}

TEST(JsonDisposeTest, ValuesWithMembersInKeyOrderGoTheSameWay) {
  nlohmann::json value = chain<nlohmann::json>(100'000, true);
  for (int i = 0; i < 10'000; ++i) value["wide"][std::to_string(i)] = i;
  EXPECT_TRUE(asks_for_no_memory([&] { dispose(value); }));
  EXPECT_TRUE(value.is_null());
}

TEST(JsonDisposeTest, AHolderDisposesWhatItDropsAndKeepsWhatItTakes) {
  Holder<Json> held = chain<Json>(1'000, true);  // shallow enough for the library's recursive copy
  Holder<Json> other = Json(Json::array_t(100'000, Json(1)));
  EXPECT_TRUE(asks_for_no_memory([&] {
    Holder<Json> moved = std::move(held);
    other = std::move(moved);  // the wide array goes
  }));
  EXPECT_TRUE(held->is_null());
  ASSERT_TRUE(other->is_object());
  EXPECT_EQ(other->at("leaf"), "a text too long to be kept inside the string itself");
  // A copy is a value of its own: dropping one leaves the other whole.
  { Holder<Json> copy = other; }
  EXPECT_TRUE(other->contains("next"));
}

// A read that fails, or runs out of memory, after building a value whose
// teardown by the library would ask for more than is left (its list of a
// million children plus one) drops it without asking: the read answers its
// error or throws bad_alloc, and the program runs on.
TEST(JsonDisposeTest, AFailedReadDropsWhatItBuiltWithoutAskingForMemory) {
  const std::size_t children = 1u << 20;  // their list takes 16 MiB
  std::string zeros;
  for (std::size_t i = 0; i < children; ++i) zeros += i == 0 ? "0" : ",0";
  const struct {
    const char* name;
    std::string text;
    bool runs_out;
  } cases[] = {
      {"an array left open", "[0,[" + zeros + "]", false},
      {"an object left open", R"({"a":0,"b":[0,[)" + zeros + "]", false},
      {"memory out mid-read", R"({"a":0,"b":[0,[)" + zeros + ",0]]}", true},
  };
  for (const auto& c : cases) {
    vx::testing::LargeAllocationsFail short_of(17u << 20, vx::testing::LargeAllocationsFail::Kind::kNew);
    bool threw = false;
    bool failed = false;
    try {
      failed = !parse_json_document(c.text).ok();
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    EXPECT_EQ(threw, c.runs_out) << c.name;
    EXPECT_EQ(failed, !c.runs_out) << c.name;
    EXPECT_EQ(short_of.refused(), c.runs_out ? 1u : 0u) << c.name;
  }
}

}  // namespace
}  // namespace vx::json
