#include "common/ffi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>

#include "common/native_string.h"
#include "common/utf8.h"
#include "testing/peers/address_room.h"

namespace vx {
namespace {

TEST(FfiTest, NulBytesOfAResultBecomeBackslashZero) {
  const std::string text("a\0b", 3);
  OwnedNativeString s(ffi_into_c_string(text));
  ASSERT_EQ(s.view().size(), 4u);
  EXPECT_EQ(std::memcmp(s.view().data(), "a\\0b\0", 5), 0);
}

TEST(FfiTest, NulBytesAtEitherEndAndInRowsAreEachReplaced) {
  const std::string long_run(5000, 'x');
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {std::string("\0", 1), "\\0"},
      {std::string("\0\0", 2), "\\0\\0"},
      {std::string("\0a", 2), "\\0a"},
      {std::string("a\0", 2), "a\\0"},
      {long_run + std::string("\0", 1) + long_run, long_run + "\\0" + long_run},
      {long_run, long_run},
      // NULs side by side in a long text, and one ending it.
      {std::string(2047, 'p') + std::string("\0\0", 2) + std::string(20000, 'q') + std::string("\0", 1),
       std::string(2047, 'p') + "\\0\\0" + std::string(20000, 'q') + "\\0"},
  };
  for (const auto& c : cases) {
    OwnedNativeString s(ffi_into_c_string(c.text));
    EXPECT_EQ(s.view(), c.expected) << c.text.size();
  }
}

TEST(FfiTest, EmptyResultHoldsOnlyTheTerminator) {
  char* s = ffi_into_c_string("");
  EXPECT_EQ(s[0], '\0');
  native_string_free(s);
  native_string_free(nullptr);
}

TEST(FfiTest, ReadsArguments) {
  struct Case {
    const char* name;
    const char* data;
    std::size_t len;
    bool ok;
    std::string expected;
  };
  const Case cases[] = {
      {"null_empty", nullptr, 0, true, ""},
      {"null_with_length", nullptr, 3, false, "config " + std::string(kNullArgumentPhrase)},
      {"plain", "abc", 3, true, "abc"},
      {"embedded_nul", "a\0b", 3, true, std::string("a\0b", 3)},
      {"invalid", "a\xFF", 2, false,
       "config " + std::string(kInvalidUtf8Phrase) + ": invalid utf-8 sequence of 1 bytes from index 1"},
      {"incomplete", "a\xE2\x82", 3, false,
       "config " + std::string(kInvalidUtf8Phrase) + ": incomplete utf-8 byte sequence from index 1"},
  };
  for (const auto& c : cases) {
    auto r = ffi_read_utf8_arg(c.data, c.len, "config");
    ASSERT_EQ(r.ok(), c.ok) << c.name;
    EXPECT_EQ(c.ok ? r.value() : r.error().message, c.expected) << c.name;
  }
}

TEST(FfiTest, RunTextEntryFollowsTheEntryRules) {
  auto echo = [](const std::string& s) -> std::variant<std::string, NativeError> { return s + "!"; };
  auto refuse = [](const std::string&) -> std::variant<std::string, NativeError> {
    return NativeError::message("bad config");
  };
  auto explode = [](const std::string&) -> std::variant<std::string, NativeError> {
    throw std::runtime_error("boom");
  };

  std::uint32_t status = 99;
  char* result = reinterpret_cast<char*>(0x1);
  OwnedNativeString err(ffi_run_text_entry(&status, &result, "x", 1, "arg", echo));
  EXPECT_FALSE(err.has_value());
  EXPECT_EQ(status, 0u);
  OwnedNativeString out(result);
  EXPECT_EQ(out.view(), "x!");

  // A missing result pointer: status 1 and the operation does not run.
  bool ran = false;
  OwnedNativeString missing(ffi_run_text_entry(&status, nullptr, "x", 1, "arg",
                                               [&](const std::string&) -> std::variant<std::string, NativeError> {
                                                 ran = true;
                                                 return std::string();
                                               }));
  EXPECT_EQ(status, 1u);
  EXPECT_EQ(missing.view(), kMissingResultPointer);
  EXPECT_FALSE(ran);

  result = nullptr;
  OwnedNativeString bad_arg(ffi_run_text_entry(&status, &result, nullptr, 2, "arg", echo));
  EXPECT_EQ(status, 1u);
  EXPECT_EQ(result, nullptr);

  OwnedNativeString refused(ffi_run_text_entry(&status, &result, "x", 1, "arg", refuse));
  EXPECT_EQ(status, 7u);
  EXPECT_EQ(refused.view(), std::string(kNativeErrorMessageLabel) + "bad config");
  OwnedNativeString refused_text(ffi_run_text_entry(&status, &result, "x", 1, "arg", refuse, FailureText::kTextOnly));
  EXPECT_EQ(refused_text.view(), "bad config");
  EXPECT_EQ(native_error_display(NativeError::wrapped("inner")), std::string(kNativeErrorWrappedLabel) + "inner");
  EXPECT_EQ(result, nullptr);

  OwnedNativeString fault(ffi_run_text_entry(&status, &result, "x", 1, "arg", explode));
  EXPECT_EQ(status, 12u);
  EXPECT_EQ(fault.view(), kEntryFaultMessage);
  EXPECT_EQ(result, nullptr);

  // A null status out-parameter never prevents the entry from running.
  OwnedNativeString no_status(ffi_run_text_entry(nullptr, &result, "y", 1, "arg", echo));
  EXPECT_FALSE(no_status.has_value());
  OwnedNativeString out2(result);
  EXPECT_EQ(out2.view(), "y!");
}

TEST(FfiTest, EnvelopeBlanksNulCharactersInStrings) {
  nlohmann::ordered_json value = {{"k\0ey", std::string("x\0y", 3)}, {"list", {std::string("\0", 1)}}};
  OwnedNativeString s(json_envelope_ok(std::string("x\0y", 3)));
  EXPECT_EQ(s.view(), R"({"ok":true,"value":"x y"})");
  OwnedNativeString nested(json_envelope_ok(nlohmann::ordered_json{{"b", 1}, {"a", {std::string("p\0q", 3)}}}));
  EXPECT_EQ(nested.view(), R"({"ok":true,"value":{"b":1,"a":["p q"]}})");
  OwnedNativeString err(json_envelope_error("nope"));
  EXPECT_EQ(err.view(), R"({"ok":false,"error":"nope"})");
}

// A text value is written by the project's string writer: the envelope is
// the JSON library's own text of it, escapes, bytes past ASCII, a long text
// and text that is not UTF-8 (replaced, by the library's writer) alike.
TEST(FfiTest, TextEnvelopesAreTheLibrarysText) {
  const std::string texts[] = {"",
                               "quote\" back\\ slash/ \b\f\n\r\t \x01\x1f del\x7f",
                               "\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x98\x80",
                               std::string(70000, 'p') + "\n" + std::string(5000, 'q'),
                               "bad \xff byte",
                               std::string("nul\0inside", 11),
                               // Written in pieces of a few kilobytes: characters across a piece's end,
                               // a fault far in, a sequence cut at the very end.
                               std::string(4095, 'a') + "\xe2\x86\x92 \xf0\x9f\x98\x80" + std::string(4093, 'b') + "\xf0\x9f\x98\x80",
                               std::string(5000, 'a') + "\xff" + std::string(100, 'b'),
                               std::string(4095, 'a') + "\xe2\x86"};
  for (const auto& text : texts) {
    std::string blanked = text;
    for (char& c : blanked) c = c == '\0' ? ' ' : c;
    nlohmann::ordered_json envelope = {{"ok", true}, {"value", blanked}};
    OwnedNativeString written(json_envelope_ok(text));
    EXPECT_EQ(written.view(), envelope.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace))
        << text.substr(0, 40);
    // A text its caller has checked is written the same without the check.
    if (is_valid_utf8(text)) {
      OwnedNativeString checked(json_envelope_ok_utf8_text(text));
      EXPECT_EQ(checked.view(), written.view()) << text.substr(0, 40);
    }
  }
}

TEST(FfiTest, TrimmedCStr) {
  EXPECT_FALSE(ffi_trimmed_c_str(nullptr).has_value());
  EXPECT_FALSE(ffi_trimmed_c_str("  \t").has_value());
  EXPECT_EQ(ffi_trimmed_c_str(" abc ").value(), "abc");
  EXPECT_FALSE(ffi_trimmed_c_str("\xFF").has_value());
}

TEST(FfiTest, ReadCStringArg) {
  struct Case {
    const char* text;
    const char* value;    // null: the read fails
    const char* message;  // the failure's message
  };
  const Case cases[] = {
      {nullptr, nullptr, "null pointer"},
      {"", "", nullptr},
      {" a\xC3\xA9 ", " a\xC3\xA9 ", nullptr},          // kept as given, not trimmed
      {"\xC3", nullptr, "invalid utf8"},                    // cut sequence
      {"a\xED\xA0\x80", nullptr, "invalid utf8"},         // surrogate
      {"\xF4\x90\x80\x80", nullptr, "invalid utf8"},     // above U+10FFFF
  };
  for (const auto& c : cases) {
    auto r = read_c_string_arg(c.text);
    SCOPED_TRACE(c.text ? c.text : "(null)");
    if (c.value) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, c.value);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

TEST(FfiTest, GuardTurnsExceptionsIntoTheFailureForm) {
  int r = ffi_guard([]() -> int { throw std::logic_error("x"); }, [] { return -1; });
  EXPECT_EQ(r, -1);
}

TEST(FfiTest, OwnedBufferReleasesThroughItsFreeFunction) {
  ApiClientBuffer buffer(make_native_byte_buffer("bytes"));
  EXPECT_EQ(buffer.view(), "bytes");
  ApiClientBuffer moved(std::move(buffer));
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(moved.size(), 5u);
}

// A native string or byte buffer that cannot be had throws bad_alloc, which
// the entry's guard answers with its fault form (before, the process ended).
// In a child whose address space may grow by 128 MiB: a text of 80 MiB fits
// once, not twice. The text is larger than the 64 MiB heap of a thread's
// arena: an arena an earlier test's threads left reserved cannot hold it.
TEST(FfiTest, ANativeBlockPastTheMemoryAtHandIsTheGuardsToAnswer) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer reserves more address space than the limit leaves";
#else
  const std::string seen = vx::testing::in_child_with_address_room(128u << 20, [] {
    const std::string text(80u << 20, 'a');
    const std::pair<const char*, std::function<void()>> makers[] = {
        {"native string", [&] { native_string_free(ffi_into_c_string(text)); }},
        {"text envelope", [&] { native_string_free(json_envelope_ok_utf8_text(text)); }},
        {"byte buffer", [&] { ApiClientBuffer made(make_native_byte_buffer(text)); }},
    };
    std::string out;
    for (const auto& [name, make] : makers) {
      const char* answer = ffi_guard(
          [&]() -> const char* {
            make();
            return "made";
          },
          [] { return "refused"; });
      out += std::string(name) + " " + answer + "; ";
    }
    return out;
  });
  EXPECT_EQ(seen, "native string refused; text envelope refused; byte buffer refused; ");
#endif
}

TEST(FfiTest, StatusNames) {
  EXPECT_EQ(rizav_error_code_name(0), "NONE");
  EXPECT_EQ(rizav_error_code_name(20), "NAT_CHECK_FAILED");
  EXPECT_EQ(rizav_error_code_name(21), "UNKNOWN");
}

}  // namespace
}  // namespace vx
