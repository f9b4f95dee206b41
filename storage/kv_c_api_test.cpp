/*
 * Exercises the key-value store through its flat C entries, and the reader of the previous storage
 * through its C++ function. Answers of the C entries are copied and released by take(), then
 * mostly compared as whole JSON texts built with ok() and err(). The store is shared by the whole
 * process and outlives a single test, so the KvCApiTest fixture points it at a fresh temporary
 * folder before each one. The import tests instead write files into a folder of their own and
 * compare the pairs or the error read back.
 */
#include "storage/kv_c_api.h"

#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/native_string.h"
#include "storage/kv_legacy_import.h"
#include "storage/kv_store.h"
#include "testing/peers/peers.h"

namespace vx::storage {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Copies and releases an entry's answer.
std::string take(char* text) {
  // This check does not stop the test: a null answer is recorded as a failure and goes on as an
  // empty string, which equals no envelope.
  EXPECT_NE(text, nullptr);
  std::string copy = text == nullptr ? "" : text;
  // The copy has to be complete before this release, since the text belongs to the entry's
  // allocation.
  native_string_free(text);
  return copy;
}

// The value is pasted in as it stands, so it must already be JSON: ok("null") gives a null, while
// a string needs its own quotes, as in ok("\"v\"").
std::string ok(std::string_view value_json) { return "{\"ok\":true,\"value\":" + std::string(value_json) + "}"; }
// Nothing is escaped here. A message that holds quotes or backslashes must be passed in its
// escaped form, as the cases quoting string \"a\" do.
std::string err(std::string_view message) { return "{\"ok\":false,\"error\":\"" + std::string(message) + "\"}"; }
// Serves two meanings: a write that succeeded, and a read of a key that is absent.
const std::string kNull = ok("null");

void write_all(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// dir_ is built before SetUp runs, so the folder exists when init gets its path. The ASSERT keeps
// a test body from running against a store that still points elsewhere.
class KvCApiTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(take(kv_storage_init(dir_.path().c_str())), kNull); }

  vx::testing::TempDir dir_{"kv-c-api"};
};

TEST_F(KvCApiTest, ArgumentFaults) {
  struct Case {
    std::string answer;
    std::string expected;
  };
  // The entries run while this table is being filled, from top to bottom, before the first
  // comparison. Columns count bytes, not characters: in the case with two non-ASCII characters
  // they take 2 and 3 bytes after [ and the quote, so the closing quote is column 8. A wrong type
  // that opens with a bracket or brace is reported at column 0, before that character is consumed.
  // When both arguments are bad, the key's fault is the one answered.
  const Case cases[] = {
      {take(kv_storage_get_item("\"absent\"")), kNull},
      {take(kv_storage_get_item("hello")), err("key JSON invalid: expected value at line 1 column 1")},
      {take(kv_storage_get_item("")), err("key JSON invalid: EOF while parsing a value at line 1 column 0")},
      {take(kv_storage_get_item("\"a\" x")), err("key JSON invalid: trailing characters at line 1 column 5")},
      {take(kv_storage_get_item(" \"absent\"\r\n\t")), kNull},
      {take(kv_storage_get_item("1")), err("key JSON invalid: invalid type: integer `1`, expected a string at line 1 column 1")},
      {take(kv_storage_set_item("bad", "also bad")), err("key JSON invalid: expected value at line 1 column 1")},
      {take(kv_storage_set_item("\"k\"", "[]")),
       err("value JSON invalid: invalid type: sequence, expected a string at line 1 column 0")},
      {take(kv_storage_multi_get("{}")), err("keys JSON invalid: invalid type: map, expected a sequence at line 1 column 0")},
      {take(kv_storage_mutate("[[\"a\"]]", "[]")),
       err("entries JSON invalid: invalid length 1, expected a tuple of size 2 at line 1 column 6")},
      {take(kv_storage_mutate("[[\"a\",\"b\",\"c\"]]", "[]")),
       err("entries JSON invalid: trailing characters at line 1 column 10")},
      {take(kv_storage_mutate("[\"a\"]", "[]")),
       err("entries JSON invalid: invalid type: string \\\"a\\\", expected a tuple of size 2 at line 1 column 4")},
      // The reader's text passes through escape_non_ascii: what it quotes
      // from the document reaches the caller as escapes, not raw bytes.
      {take(kv_storage_mutate("[\"\xc3\xa9\xe2\x98\x83\"]", "[]")),
       err("entries JSON invalid: invalid type: string \\\"\\\\u{e9}\\\\u{2603}\\\", expected a tuple of size 2 at line 1 column 8")},
      {take(kv_storage_mutate("[]", "x")), err("removeKeys JSON invalid: expected value at line 1 column 1")},
      {take(kv_storage_multi_set("[[\"a\",\"1\"],[\"b\"]]")), err(kKvPairTooShort)},
      {take(kv_storage_mutate("[[\"a\",\"1\"]]", "[\"a\"]")), err(kKvRepeatedKey)},
      {take(kv_storage_mutate("[[\"a\",\"1\"],[\"a\",\"2\"]]", "[]")), err(kKvRepeatedKey)},
      {take(kv_storage_get_item(nullptr)), err("key is missing")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.answer, c.expected);
  // Only part of the message is pinned for a byte that cannot occur in UTF-8.
  EXPECT_THAT(take(kv_storage_get_item("\"\xff\"")), HasSubstr("key is not valid UTF-8"));
  // Some refused calls above began with a good pair, such as ["a","1"] before the too short ["b"].
  // The empty list shows that such a call stores nothing, not even its valid part.
  EXPECT_EQ(take(kv_storage_get_all_keys()), ok("[]"));
}

// The steps build on each other: the key order expected later depends on every earlier write and
// removal.
TEST_F(KvCApiTest, ValuesRoundTrip) {
  EXPECT_EQ(take(kv_storage_set_item(R"("a\"b\\\n\u0001")", R"("caf\u00e9 \u0000 x")")), kNull);
  EXPECT_EQ(take(kv_storage_get_item(R"("a\"b\\\n\u0001")")), ok("\"caf\xC3\xA9 \\u0000 x\""));
  // Unlike mutate, multiSet ignores elements after the second and accepts a repeated key. The last
  // value wins, so k1 ends as v3 but keeps its first place in the key order.
  EXPECT_EQ(take(kv_storage_multi_set(R"([["k1","v1","ignored"],["k2","v2"],["k1","v3"]])")), kNull);
  // The answer follows the request: one pair for each name asked, in that order, with repeats
  // answered again and null for an absent key.
  EXPECT_EQ(take(kv_storage_multi_get(R"(["k1","absent","k1"])")), ok(R"([["k1","v3"],["absent",null],["k1","v3"]])"));
  EXPECT_EQ(take(kv_storage_multi_get("[]")), ok("[]"));
  const std::string large(5000, 'L');
  // Entries are applied before removals. The keys grow to k1, k2, big, k3 after the escaped one,
  // and only then does k2 go; removing it first would have left big ahead of k3.
  EXPECT_EQ(take(kv_storage_mutate(("[[\"big\",\"" + large + "\"],[\"k3\",\"v\"]]").c_str(), R"(["k2"])")), kNull);
  EXPECT_EQ(take(kv_storage_get_item("\"big\"")), ok("\"" + large + "\""));
  // k2's removal moved the last key, k3, into its place.
  EXPECT_EQ(take(kv_storage_get_all_keys()), ok(R"(["a\"b\\\n\u0001","k1","k3","big"])"));
  // Removing a middle key moves the last one into its place.
  EXPECT_EQ(take(kv_storage_multi_remove(R"(["k1","absent","k1"])")), kNull);
  // From k1, k3, big the removal leaves big, k3. The absent name and the second k1 neither fail
  // the call nor move anything.
  EXPECT_EQ(take(kv_storage_get_all_keys()), ok(R"(["a\"b\\\n\u0001","big","k3"])"));
  EXPECT_EQ(take(kv_storage_remove_item("\"absent\"")), kNull);
  EXPECT_EQ(take(kv_storage_mutate("[]", "[]")), kNull);
}

TEST_F(KvCApiTest, StringSets) {
  struct Case {
    std::optional<std::string> current;
    std::string value;
    std::string expected;
  };
  // A repeat keeps the form that came first: in [1,1.0] the 1 stays, and in [-0,0,1e0,1] the
  // result is 0 and 1.0, as an integer -0 is written 0 and 1e0 is written 1.0. Negative zero
  // written as a fraction keeps its sign. Arrays are not matched by content, so both [1] remain,
  // and the string "1e999" stays apart from the overflowing number, which turns into null.
  const Case cases[] = {
      {std::nullopt, "x", R"(["x"])"},
      {"hello", "x", R"(["x"])"},
      {R"(["x","y"])", "x", R"(["x","y"])"},
      {R"([ "x" , "y" ])", "z", R"(["x","y","z"])"},
      {R"([1,1.0,"a","a",null,null,[1],[1]])", "n", R"([1,"a",null,[1],[1],"n"])"},
      {R"([1e999,"1e999",2])", "n", R"([null,"1e999",2,"n"])"},
      {R"([-0,0,1e0,1])", "n", R"([0,1.0,"n"])"},
      {R"([-0.0,-0])", "n", R"([-0.0,"n"])"},
      {R"({"a":1})", "n", R"(["n"])"},
      {R"([1,2)", "n", R"(["n"])"},
      {R"(["open)", "n", R"(["n"])"},
  };
  for (const auto& c : cases) {
    // The presence flag goes along separately because value_or turns an absent value into an empty
    // text.
    EXPECT_EQ(kv_string_set_add(c.current.value_or(""), c.current.has_value(), c.value).value(), c.expected)
        << c.current.value_or("<absent>");
  }
  EXPECT_EQ(take(kv_storage_add_to_string_set("\"set\"", "\"a\"")), kNull);
  EXPECT_EQ(take(kv_storage_add_to_string_set("\"set\"", "\"b\"")), kNull);
  EXPECT_EQ(take(kv_storage_add_to_string_set("\"set\"", "\"a\"")), kNull);
  // The set is stored as text, so reading it gives a JSON string that contains the array, with its
  // quotes escaped, and not an array.
  EXPECT_EQ(take(kv_storage_get_item("\"set\"")), ok(R"("[\"a\",\"b\"]")"));
  EXPECT_EQ(take(kv_storage_add_to_string_set("bad", "also bad")), err("key JSON invalid: expected value at line 1 column 1"));
}

// What is stored is read as deep as the module channel carries, 1024 levels:
// a set or a manifest entry nested that deep is kept and written back as it
// stands; one level more fails the call with the depth named, and nothing
// stored is dropped or replaced for it.
TEST_F(KvCApiTest, DeepStoredValuesAreKeptOrRefusedWithNothingLost) {
  // Gives that many arrays inside one another: deep(3) is [[[]]].
  auto deep = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // The text of a set whose own array is the first level.
  auto set_text = [&](std::size_t levels) { return "[\"a\"," + deep(levels - 1) + "]"; };
  // Escapes double quotes only, which is enough for the texts built by set_text; a text with
  // backslashes or control characters would need more.
  auto as_string = [](const std::string& text) {
    std::string out = "\"";
    for (char c : text) out += c == '"' ? std::string("\\\"") : std::string(1, c);
    return out + "\"";
  };
  const fs::path manifest = dir_.path() / kKvManifestName;
  const std::string refused = "recursion limit exceeded: nesting deeper than 1024 levels";
  struct Case {
    std::string name;
    std::string manifest;       // written before the store is pointed at its folder again
    std::string init;           // "ok" or a part of the load's message
    std::string add;            // addToStringSet("set", "b"): "ok" or a part of its message
    std::string set_after;      // the stored set afterwards
    std::string manifest_after; // the manifest after setItem("new", "v"), when it loads
  };
  // The manifest's own object counts as a level, so deep(1023) inside it makes 1024 and deep(1024)
  // makes 1025. A set sits in the manifest as a string, whose brackets add no depth there; that is
  // why the 1025-level set loads and fails only when the add parses it. The substr calls cut the
  // closing bracket so that the new element can be appended.
  const std::vector<Case> cases = {
      {"a set with an element 200 levels deep", R"({"set":)" + as_string(set_text(200)) + "}", "ok", "ok",
       set_text(200).substr(0, set_text(200).size() - 1) + ",\"b\"]", ""},
      {"a set at 1024 levels", R"({"set":)" + as_string(set_text(1024)) + "}", "ok", "ok",
       set_text(1024).substr(0, set_text(1024).size() - 1) + ",\"b\"]", ""},
      {"a set at 1025 levels", R"({"set":)" + as_string(set_text(1025)) + "}", "ok",
       "stored string set cannot be read: " + refused, set_text(1025), ""},
      {"a manifest entry 200 levels deep", R"({"set":"[]","deep":)" + deep(199) + R"(,"other":"kept"})", "ok", "ok",
       R"(["b"])", R"({"set":"[\"b\"]","deep":)" + deep(199) + R"(,"other":"kept","new":"v"})"},
      {"a manifest at 1024 levels", R"({"set":"[]","deep":)" + deep(1023) + R"(,"other":"kept"})", "ok", "ok",
       R"(["b"])", R"({"set":"[\"b\"]","deep":)" + deep(1023) + R"(,"other":"kept","new":"v"})"},
      {"a manifest at 1025 levels", R"({"set":"[]","deep":)" + deep(1024) + R"(,"other":"kept"})", refused, refused,
       "", ""},
  };
  for (const auto& c : cases) {
    // The file is replaced behind the store's back, so the init that follows has to load it even
    // though the folder is the same as before.
    write_all(manifest, c.manifest);
    const std::string init = take(kv_storage_init(dir_.path().c_str()));
    if (c.init == "ok") {
      EXPECT_EQ(init, kNull) << c.name;
    } else {
      EXPECT_THAT(init, HasSubstr(c.init)) << c.name;
    }
    // Runs after a failed init too: the add must then report the load's fault instead of starting
    // from an empty store.
    const std::string add = take(kv_storage_add_to_string_set("\"set\"", "\"b\""));
    if (c.add == "ok") {
      EXPECT_EQ(add, kNull) << c.name;
    } else {
      EXPECT_THAT(add, HasSubstr(c.add)) << c.name;
    }
    if (c.init == "ok") {
      // Read through the C++ function, so the text compares directly, without envelope or
      // escaping.
      auto stored = kv_store_get_item("set");
      ASSERT_TRUE(stored.ok()) << c.name;
      EXPECT_EQ(stored.value(), c.set_after) << c.name;
      // Every other value reads as it stands.
      const bool has_other = c.manifest.find("\"other\"") != std::string::npos;
      EXPECT_EQ(kv_store_get_item("other").value(), has_other ? std::optional<std::string>("kept") : std::nullopt)
          << c.name;
    }
    if (!c.manifest_after.empty()) {
      EXPECT_EQ(take(kv_storage_set_item("\"new\"", "\"v\"")), kNull) << c.name;
      // The whole file is compared, which also pins the order of members and the untouched deep
      // value; the new key goes last.
      EXPECT_EQ(read_all(manifest), c.manifest_after) << c.name;
    }
    if (c.init != "ok") {
      EXPECT_THAT(take(kv_storage_set_item("\"new\"", "\"v\"")), HasSubstr(refused)) << c.name;
      // Had the write gone through, the manifest would have been replaced by one holding just the
      // new key, losing entries such as "other".
      EXPECT_EQ(read_all(manifest), c.manifest) << c.name;
    }
  }
  // The last case leaves the store with a failed load. With the manifest gone, init succeeds again
  // on the same folder.
  fs::remove(manifest);
  EXPECT_EQ(take(kv_storage_init(dir_.path().c_str())), kNull);
}

// The folder is the store's: "clear" keeps the manifest and removes every
// other file and folder, whoever wrote them; a link is neither followed nor removed.
TEST_F(KvCApiTest, ClearEmptiesTheStoresFolderButTheManifest) {
  EXPECT_EQ(take(kv_storage_multi_set(("[[\"small\",\"s\"],[\"big\",\"" + std::string(3000, 'b') + "\"]]").c_str())),
            kNull);
  // The strays include names that look like the store's own, as well as plain and nested ones, so
  // the outcome cannot depend on the name.
  write_all(dir_.path() / "stray.txt", "not ours");
  write_all(dir_.path() / "sub" / "inner.txt", "not ours");
  write_all(dir_.path() / "v.1.2.300", "orphan value file");
  write_all(dir_.path() / "0123456789abcdef0123456789abcdef", "orphan key file");
  write_all(dir_.path() / "manifest.json.tmp-0123456789abcdef", "interrupted write");
  vx::testing::TempDir outside("kv-outside");
  write_all(outside.path() / "target", "keep me");
  fs::create_symlink(outside.path() / "target", dir_.path() / "v.9.9.900");
  // A link inside a removed folder goes with it; what it names stays.
  fs::create_directory_symlink(outside.path(), dir_.path() / "sub" / "link");

  EXPECT_EQ(take(kv_storage_clear()), kNull);
  EXPECT_EQ(take(kv_storage_get_all_keys()), ok("[]"));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir_.path())) left.push_back(entry.path().filename().string());
  // A directory is listed in no particular order, so the names are sorted before the comparison.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"manifest.json", "v.9.9.900"}));
  // is_symlink looks at the link itself, while the exists check after it looks at the file outside
  // the folder.
  EXPECT_TRUE(fs::is_symlink(dir_.path() / "v.9.9.900"));
  EXPECT_TRUE(fs::exists(outside.path() / "target"));
}

TEST_F(KvCApiTest, WritesNeedADirectory) {
  {
    // The inner block ends the guard's life before the entries below, which need the same store.
    auto store = kv_store_lock();
    store.value()->directory.reset();
    store.value()->items.clear();
  }
  const std::string missing = err(kKvMissingDirectory);
  EXPECT_EQ(take(kv_storage_set_item("\"k\"", "\"v\"")), missing);
  EXPECT_EQ(take(kv_storage_clear()), missing);
  // An empty multiSet still asks for a directory, while an empty mutate succeeds without one.
  EXPECT_EQ(take(kv_storage_multi_set("[]")), missing);
  EXPECT_EQ(take(kv_storage_mutate("[]", "[]")), kNull);
}

TEST_F(KvCApiTest, InitWithoutFolderUsesDefault) {
  // The default folder is derived from XDG_CONFIG_HOME, so this keeps the test out of the user's
  // real configuration.
  vx::testing::TempDir roaming("kv-roaming");
  ::setenv("XDG_CONFIG_HOME", roaming.path().c_str(), 1);
  // Stored in the fixture's folder first: the null read for "k" below then proves that init
  // switched folders and dropped the loaded entries.
  EXPECT_EQ(take(kv_storage_set_item("\"k\"", "\"v\"")), kNull);
  // Null and blank text both select the default. The cast gives the braced list one element type,
  // without which it could not be deduced.
  for (const char* blank : {static_cast<const char*>(nullptr), " \t\n"}) {
    EXPECT_EQ(take(kv_storage_init(blank)), kNull);
    EXPECT_EQ(take(kv_storage_get_item("\"k\"")), kNull);
  }
  EXPECT_TRUE(fs::is_directory(roaming.path() / fs::read_symlink("/proc/self/exe").filename() / "Storage"));
  // Back to the first folder: its data is loaded again.
  EXPECT_EQ(take(kv_storage_init(dir_.path().c_str())), kNull);
  EXPECT_EQ(take(kv_storage_get_item("\"k\"")), ok("\"v\""));
  // Compares pointers, not text: repeated calls hand out the same static storage.
  EXPECT_EQ(kv_storage_detect_legacy(), kv_storage_detect_legacy());
  EXPECT_STREQ(kv_storage_detect_legacy(), std::string(kKvLegacyFolder).c_str());
}

TEST_F(KvCApiTest, MigrateImportsPreviousEntriesOnce) {
  vx::testing::TempDir roaming("kv-roaming");
  ::setenv("XDG_CONFIG_HOME", roaming.path().c_str(), 1);
  // No previous file is an ordinary case that imports zero entries, not an error.
  EXPECT_EQ(take(kv_storage_migrate_from_async_storage()), ok("0"));
  write_all(roaming.path() / kKvLegacyFolder / "store.dat", R"({"old":"1","kept":"old value","obj":{"a":[1,2]}})");
  EXPECT_EQ(take(kv_storage_set_item("\"kept\"", "\"new value\"")), kNull);
  // Three entries are read but "kept" already has a value, which wins, so the count covers just
  // "old" and "obj".
  EXPECT_EQ(take(kv_storage_migrate_from_async_storage()), ok("2"));
  EXPECT_EQ(take(kv_storage_multi_get(R"(["old","kept","obj"])")),
            ok(R"([["old","1"],["kept","new value"],["obj","{\"a\":[1,2]}"]])"));
  // The file is read again on a later call, so a bad document is reported even after a successful
  // import.
  write_all(roaming.path() / kKvLegacyFolder / "store.dat", "[]");
  EXPECT_EQ(take(kv_storage_migrate_from_async_storage()),
            err("cannot import previous storage: Invalid legacy storage JSON"));
}

// ---- The previous storage's reader ----

class LegacyImportTest : public ::testing::Test {
 protected:
  KvResult<KvPairs> import(std::string_view text, bool resolve_files) {
    // Each call overwrites the same file, and value files named by the document are looked up
    // beside it.
    write_all(dir_.path() / "file", text);
    return kv_store_import_legacy(dir_.path() / "file", resolve_files);
  }
  vx::testing::TempDir dir_{"kv-legacy"};
};

TEST_F(LegacyImportTest, SingleDocument) {
  struct Case {
    std::string text;
    KvResult<KvPairs> expected;
  };
  const std::string invalid(kLegacyInvalidJson);
  // The object is one level, so 126 arrays make 127, which is accepted, and 127 arrays make 128,
  // which is refused. This limit is separate from the 1024 levels of the store's own reader.
  const std::string nested_ok = "{\"a\":" + std::string(126, '[') + std::string(126, ']') + "}";
  const std::string nested_deep = "{\"a\":" + std::string(127, '[') + std::string(127, ']') + "}";
  // Strings are taken without quotes and other values become compact JSON text, so null turns into
  // the text null when files are not resolved. For a repeated key the first place and the last
  // value count: k, x, k gives k=3, then x=2.
  const Case cases[] = {
      {"\xEF\xBB\xBF\xEF\xBB\xBF {\"a\":\"1\"}", KvPairs{{"a", "1"}}},
      {"{}", KvPairs{}},
      {R"({"n":null,"t":true,"i":12,"o":{"a": [1, 2]},"s":"","f":1.0})",
       KvPairs{{"n", "null"}, {"t", "true"}, {"i", "12"}, {"o", R"({"a":[1,2]})"}, {"s", ""}, {"f", "1.0"}}},
      {R"({"k":"1","x":"2","k":"3"})", KvPairs{{"k", "3"}, {"x", "2"}}},
      {nested_ok, KvPairs{{"a", std::string(126, '[') + std::string(126, ']')}}},
      {nested_deep, KvError{invalid}},
      {"[]", KvError{invalid}},
      {"", KvError{invalid}},
      {R"({"a":"1"} {})", KvError{invalid}},
      {"{\"a\":\"1\"}\n \t", KvPairs{{"a", "1"}}},
      {R"({"z":-0,"l":[-0,-0.0,-0e0]})", KvPairs{{"z", "0"}, {"l", "[0,-0.0,-0.0]"}}},
  };
  for (const auto& c : cases) {
    auto result = import(c.text, false);
    // Has to end the test on a mismatch, because the branch below takes value() or error() from
    // both results alike.
    ASSERT_EQ(result.ok(), c.expected.ok()) << c.text.substr(0, 60);
    if (result.ok()) EXPECT_EQ(result.value(), c.expected.value()) << c.text.substr(0, 60);
    else EXPECT_EQ(result.error(), c.expected.error()) << c.text.substr(0, 60);
  }
  EXPECT_EQ(kv_store_import_legacy(dir_.path() / "missing", false).error().message, kLegacyCannotRead);
  write_all(dir_.path() / "bad", "{\"a\":\"\xff\"}");
  // Bytes that are not UTF-8 count as a file that cannot be read, not as invalid JSON.
  EXPECT_EQ(kv_store_import_legacy(dir_.path() / "bad", false).error().message, kLegacyCannotRead);
}

TEST_F(LegacyImportTest, ManifestWithValueFiles) {
  // With files resolved, a null member means that the value lies in a file whose name is derived
  // from the key; an object names its file explicitly. The file's bytes become the value without
  // being parsed.
  write_all(dir_.path() / kv_store_key_file_name("nullkey"), "from md5 file");
  write_all(dir_.path() / "named.bin", "from named file");
  auto pairs = import(R"({"plain":"p","nullkey":null,"named":{"file":"named.bin"}})", true);
  ASSERT_TRUE(pairs.ok()) << pairs.error().message;
  EXPECT_EQ(pairs.value(), (KvPairs{{"plain", "p"}, {"nullkey", "from md5 file"}, {"named", "from named file"}}));

  struct Case {
    std::string text;
    std::string_view message;
  };
  // A number is refused here although it is accepted when files are not resolved. A file name must
  // be a plain name: both ".." and one with a slash are invalid values, not failed reads.
  const Case cases[] = {
      {R"({"missing":null})", kLegacyCannotReadValue},
      {R"({"n":12})", kLegacyInvalidValue},
      {R"({"up":{"file":".."}})", kLegacyInvalidValue},
      {R"({"slash":{"file":"a/b"}})", kLegacyInvalidValue},
      // The first failing member decides.
      {R"({"n":12,"missing":null})", kLegacyInvalidValue},
      // The whole document is read before any value file.
      {R"({"missing":null,"broken":)", kLegacyInvalidJson},
  };
  for (const auto& c : cases) EXPECT_EQ(import(c.text, true).error().message, c.message) << c.text;
  write_all(dir_.path() / "notutf8", "\xff");
  EXPECT_EQ(import(R"({"x":{"file":"notutf8"}})", true).error().message, kLegacyCannotReadValue);
  write_all(dir_.path() / "huge", "");
  // One byte over the limit. The added bytes read as zeros, which are valid UTF-8, so only the
  // size can cause the refusal.
  fs::resize_file(dir_.path() / "huge", kKvMaxFileBytes + 1);  // sparse: takes no disk
  EXPECT_EQ(import(R"({"x":{"file":"huge"}})", true).error().message, kLegacyCannotReadValue);
}

}  // namespace
}  // namespace vx::storage
