#include "platform/bridge_protocol.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>

#include "testing/peers/allocation_faults.h"

namespace vx::platform {
namespace {

void put_u32(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A frame as the runtime writes one: the message, then each argument's text.
std::string runtime_frame(std::uint64_t id, std::string_view message, const std::vector<std::string>& texts = {},
                          std::string_view binary = {}) {
  std::string arguments;
  for (const auto& text : texts) arguments += text;
  std::string frame;
  put_u32(frame, kBridgeMagic);
  put_u32(frame, id & 0xffffffffu);
  put_u32(frame, id >> 32);
  put_u32(frame, message.size());
  put_u32(frame, arguments.size());
  put_u32(frame, binary.size());
  frame += message;
  frame += arguments;
  frame += binary;
  return frame;
}

// One part of a long frame, its header and `piece`.
std::string runtime_part(std::uint64_t id, std::string_view piece, bool last) {
  std::string out;
  put_u32(out, kBridgePartMagic);
  put_u32(out, id & 0xffffffffu);
  put_u32(out, id >> 32);
  put_u32(out, piece.size());
  put_u32(out, last ? 1 : 0);
  put_u32(out, 0);
  out += piece;
  return out;
}

// `frame` as the runtime writes a long one: parts of at most `part` bytes.
std::string runtime_parts(std::uint64_t id, std::string_view frame, std::size_t part) {
  std::string out;
  for (std::size_t at = 0; at < frame.size(); at += part) {
    const auto piece = frame.substr(at, part);
    out += runtime_part(id, piece, at + piece.size() == frame.size());
  }
  return out;
}

std::string lengths_of(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? "," : "") + std::to_string(texts[i].size());
  return out + "]";
}

std::string call_message(const std::vector<std::string>& texts, std::string_view extra = {}) {
  return R"({"t":"call","m":"Mod","f":"run","al":)" + lengths_of(texts) + std::string(extra) + "}";
}

// Every frame of `stream`, fed in pieces of `piece` bytes.
struct Split {
  std::vector<std::string> messages;
  std::vector<std::uint64_t> ids;
  std::vector<std::pair<std::uint64_t, std::string>> refused;  // id, message
  std::vector<std::string> reasons;
  std::size_t garbage = 0;
};

Split split(std::string_view stream, std::size_t piece, std::size_t limit = kBridgeFrameLimit) {
  Split out;
  BridgeFrameReader reader(limit);
  const BridgeFrameReader::Handlers handlers{
      [&](const BridgeFrame& frame) {
        out.messages.emplace_back(frame.message);
        out.ids.push_back(frame.id);
      },
      [&](std::uint64_t id, std::string_view reason, std::string_view message) {
        out.refused.emplace_back(id, message);
        out.reasons.emplace_back(reason);
      },
      [&](std::size_t dropped) { out.garbage += dropped; }};
  for (std::size_t at = 0; at < stream.size(); at += piece) reader.feed(stream.substr(at, piece), handlers);
  return out;
}

TEST(BridgeFrameReaderTest, CutsFramesHoweverTheStreamArrives) {
  const std::string stream = runtime_frame(1, R"({"t":"describe","m":"A"})") +
                             runtime_frame(0x100000002ULL, R"({"t":"describe","m":"B"})") +
                             runtime_frame(3, call_message({"[1]"}), {"[1]"});
  for (std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{24}, std::size_t{4096}}) {
    auto out = split(stream, piece);
    EXPECT_EQ(out.ids, (std::vector<std::uint64_t>{1, 0x100000002ULL, 3})) << piece;
    ASSERT_EQ(out.messages.size(), 3u) << piece;
    EXPECT_EQ(out.messages[1], R"({"t":"describe","m":"B"})");
    EXPECT_EQ(out.garbage, 0u);
  }
}

// A bundle that writes raw bytes to the channel loses them, not the frames
// after them; a frame past the limit is skipped, named by its id and, when
// the message alone fits, by its message.
TEST(BridgeFrameReaderTest, DropsWhatIsNotAFrameAndSkipsFramesPastTheLimit) {
  const std::string next = runtime_frame(9, R"({"t":"describe","m":"After"})");
  auto out = split("garbage\n{not a frame}" + next, 3);
  EXPECT_EQ(out.garbage, 21u);
  EXPECT_EQ(out.ids, std::vector<std::uint64_t>{9});

  const std::string kept_message = call_message({std::string(200, '1')});
  const std::string too_long = runtime_frame(4, kept_message, {std::string(200, '1')});
  out = split(too_long + next, 7, 100);
  EXPECT_EQ(out.refused, (std::vector<std::pair<std::uint64_t, std::string>>{{4, kept_message}}));
  EXPECT_EQ(out.reasons, std::vector<std::string>{"message of " + std::to_string(too_long.size() - kBridgeHeaderSize) +
                                                  " bytes is longer than the limit of 100 bytes"});
  EXPECT_EQ(out.ids, std::vector<std::uint64_t>{9});

  const std::string message_too_long = runtime_frame(5, R"({"t":"call","m":")" + std::string(200, 'M') + R"("})");
  out = split(message_too_long + next, 64, 100);
  EXPECT_EQ(out.refused, (std::vector<std::pair<std::uint64_t, std::string>>{{5, ""}}));
  EXPECT_EQ(out.ids, std::vector<std::uint64_t>{9});
}

// A frame longer than the limit goes through in parts, however the stream
// is cut; parts that make no frame refuse their call and spoil nothing after.
TEST(BridgeFrameReaderTest, JoinsTheMessagePartsOfALongFrame) {
  const std::vector<std::string> texts{'"' + std::string(300, 'a') + '"', std::string(5, '7'), ""};
  const std::string message = call_message(texts, R"(,"fn":{"2":5})");
  const std::string long_frame = runtime_frame(0x200000007ULL, message, texts, std::string(90, 'b'));
  const std::string before = runtime_frame(1, R"({"t":"describe","m":"Before"})");
  const std::string after = runtime_frame(9, R"({"t":"describe","m":"After"})");
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    BridgeFrameReader reader(100);
    std::vector<std::string> arguments;
    std::vector<std::string> binaries;
    std::vector<std::uint64_t> ids;
    const BridgeFrameReader::Handlers handlers{
        [&](const BridgeFrame& frame) {
          ids.push_back(frame.id);
          arguments.emplace_back(frame.arguments);
          binaries.emplace_back(frame.binary);
        },
        [&](std::uint64_t id, std::string_view, std::string_view) { ADD_FAILURE() << "refused " << id; },
        [&](std::size_t) { ADD_FAILURE() << "garbage"; }};
    const std::string stream = before + runtime_parts(0x200000007ULL, long_frame, 100) + after;
    for (std::size_t at = 0; at < stream.size(); at += piece) reader.feed(std::string_view(stream).substr(at, piece), handlers);
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 0x200000007ULL, 9})) << piece;
    ASSERT_EQ(arguments.size(), 3u);
    EXPECT_EQ(arguments[1], texts[0] + texts[1]);
    EXPECT_EQ(binaries[1], std::string(90, 'b'));
  }

  // The cases refuse call 4, whose frame is the long one under its id.
  const std::string frame_4 = runtime_frame(4, message, texts, std::string(90, 'b'));
  const std::string first_part = runtime_parts(4, frame_4, 100).substr(0, kBridgeHeaderSize + 100);
  std::string wrong_length = frame_4;
  wrong_length[12] = static_cast<char>(wrong_length[12] + 1);  // the message length says one byte more
  const std::string parts_reason = "message parts do not make one message";
  // A header that declares far more than comes: a message of 1 GiB.
  std::string declares_more = frame_4;
  declares_more.replace(12, 4, std::string("\0\0\0\x40", 4));
  struct Case {
    const char* name;
    std::string stream;
    std::string message;  // what names the refused call
    std::string reason;
  };
  const std::vector<Case> cases{
      {"cut_by_a_frame", first_part + after, message, parts_reason},
      {"cut_by_another_call", first_part + runtime_parts(9, after, 100), message, parts_reason},
      {"lengths_disagree", runtime_parts(4, wrong_length, 100), message + '"', parts_reason},
      {"not_a_frame_inside", runtime_parts(4, std::string(150, 'x') + after, 100), "", parts_reason},
      {"part_past_the_limit", runtime_parts(4, runtime_frame(4, std::string(150, ' ')), 200), "",
       "message of 174 bytes is longer than the limit of 100 bytes"},
      // Each call refused is answered once: the parts still to come after a
      // refusal are dropped up to the last, so a synchronous request never
      // gets a second answer.
      {"another_calls_frame", runtime_parts(4, long_frame, 100), "", parts_reason},
      {"part_past_the_limit_inside_a_join",
       runtime_part(4, std::string_view(frame_4).substr(0, 100), false) +
           runtime_part(4, std::string_view(frame_4).substr(100, 150), false) +
           runtime_part(4, std::string_view(frame_4).substr(250), true),
       message, "message of 150 bytes is longer than the limit of 100 bytes"},
      {"first_part_past_the_limit", runtime_parts(4, frame_4, 200), message,
       "message of 200 bytes is longer than the limit of 100 bytes"},
      {"past_its_declared_size", runtime_parts(4, frame_4 + std::string(250, 'x'), 100), message, parts_reason},
      {"declares_more_than_comes", runtime_parts(4, declares_more, 100), "", parts_reason},
  };
  for (const auto& c : cases) {
    auto out = split(c.stream + after, 3, 100);
    EXPECT_EQ(out.refused, (std::vector<std::pair<std::uint64_t, std::string>>{{4, c.message}})) << c.name;
    EXPECT_EQ(out.reasons, std::vector<std::string>{c.reason}) << c.name;
    // A refusal that names the call releases the function it carried.
    if (c.message == message) {
      EXPECT_EQ(refuse_frame(4, c.reason, c.message).callbacks, (std::map<std::size_t, std::uint64_t>{{2, 5}})) << c.name;
    }
    ASSERT_FALSE(out.ids.empty()) << c.name;
    EXPECT_EQ(out.ids.back(), 9u) << c.name;
    EXPECT_EQ(out.garbage, 0u) << c.name;
  }
}

// A join whose declared size cannot be held is refused under its call's
// name, read from the part at hand, so the functions it carried are released.
TEST(BridgeFrameReaderTest, AJoinThatCannotBeHeldStillNamesItsCall) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer reserves more address space than the limit leaves";
#else
  const std::string message = call_message({""}, R"(,"fn":{"0":5})");
  std::string frame = runtime_frame(4, message, {""});
  frame.replace(16, 8, std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8));  // 8 GiB of arguments and bytes
  const std::string part = runtime_part(4, frame, false);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &old), 0);
  rlimit tight = old;
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  tight.rlim_cur = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + (1ull << 30);
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &tight), 0);
  auto out = split(part, 4096);
  ::setrlimit(RLIMIT_AS, &old);
  EXPECT_EQ(out.refused, (std::vector<std::pair<std::uint64_t, std::string>>{{4, message}}));
  ASSERT_EQ(out.reasons.size(), 1u);
  EXPECT_EQ(out.reasons[0], "message of " + std::to_string(message.size() + 2 * 0xffffffffull) + " bytes cannot be held");
  EXPECT_EQ(refuse_frame(4, out.reasons[0], out.refused[0].second).callbacks,
            (std::map<std::size_t, std::uint64_t>{{0, 5}}));
#endif
}

// A frame, a part or a join the host has no memory to gather is refused
// under its call, named by its message, and the reader reads on: the
// parts still to come of a refused frame are dropped, the frame after it
// is read.
TEST(BridgeFrameReaderTest, WhatThereIsNoMemoryToGatherIsRefusedAndTheNextFrameRead) {
  using Fault = vx::testing::LargeAllocationsFail;
  constexpr std::size_t kMi = 1024 * 1024;
  const std::vector<std::string> texts{'"' + std::string(3 * kMi, 'a') + '"', ""};
  const std::string message = call_message(texts, R"(,"fn":{"1":5})");
  const std::string frame = runtime_frame(4, message, texts);
  const std::string after = runtime_frame(9, R"({"t":"describe","m":"After"})");
  const std::string held = "message of " + std::to_string(frame.size() - kBridgeHeaderSize) + " bytes cannot be held";
  struct Case {
    const char* name;
    std::string stream;
    Fault::Kind fault;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"a_whole_frame", frame, Fault::Kind::kNew, held},
      // The first part holds the frame's message; the second, of 2 MiB, is
      // past what can be gathered; the last is dropped.
      {"a_part_of_a_join",
       runtime_part(4, std::string_view(frame).substr(0, 100), false) +
           runtime_part(4, std::string_view(frame).substr(100, 2 * kMi), false) +
           runtime_part(4, std::string_view(frame).substr(100 + 2 * kMi), true),
       Fault::Kind::kNew, "message of " + std::to_string(2 * kMi) + " bytes cannot be held"},
      {"the_room_of_a_join", runtime_parts(4, frame, kMi / 2), Fault::Kind::kMap, held},
  };
  for (const auto& c : cases) {
    const std::string stream = c.stream + after;
    Split out;
    std::size_t refused = 0;
    {
      Fault fault(kMi, c.fault);
      out = split(stream, 4096);
      refused = fault.refused();
    }
    EXPECT_GT(refused, 0u) << c.name;
    EXPECT_EQ(out.refused, (std::vector<std::pair<std::uint64_t, std::string>>{{4, message}})) << c.name;
    EXPECT_EQ(out.reasons, std::vector<std::string>{c.reason}) << c.name;
    EXPECT_EQ(out.ids, std::vector<std::uint64_t>{9}) << c.name;
    EXPECT_EQ(out.garbage, 0u) << c.name;
  }
}

// The buffer holds no more than the frame it gathers: a read that ends one
// long frame and begins the next adds nothing past that frame's room, so a
// host with memory for the frame reads both (the buffer would otherwise
// grow to twice the frame).
TEST(BridgeFrameReaderTest, AReadPastALongFrameGrowsNothingPastItsRoom) {
  constexpr std::size_t kMi = 1024 * 1024;
  const std::vector<std::string> texts{'"' + std::string(2 * kMi, 'a') + '"'};
  const std::string first = runtime_frame(4, call_message(texts), texts);
  const std::string stream = first + runtime_frame(9, R"({"t":"describe","m":"After"})");
  Split out;
  {
    vx::testing::LargeAllocationsFail fault(3 * kMi, vx::testing::LargeAllocationsFail::Kind::kNew);
    out = split(stream, first.size() - 10);  // the second read ends the first frame and holds the next
  }
  EXPECT_EQ(out.ids, (std::vector<std::uint64_t>{4, 9}));
  EXPECT_TRUE(out.refused.empty());
}

// A read of at most the reader's read size takes no memory of its own,
// however it cuts the frames: between frames, inside one, past garbage, a
// frame skipped for its length, a skipped part or a join. Memory that ran
// out between two frames would otherwise lose the read, and with it a
// request the bundle waits on.
TEST(BridgeFrameReaderTest, AReadOfTheReadSizeTakesNoMemoryOfItsOwn) {
  constexpr std::size_t kLimit = 512;
  constexpr std::size_t kRead = 4096;
  std::string stream;
  std::vector<std::uint64_t> expected_ids;
  for (std::uint64_t id = 1; id <= 40; ++id) {
    const std::string text = '"' + std::string(id * 7 % 300, 'a') + '"';
    stream += runtime_frame(id, call_message({text}), {text});
    expected_ids.push_back(id);
    if (id % 9 == 0) stream += "garbage";
    // A frame past the limit, skipped as it streams past; its message is short.
    if (id % 13 == 0) stream += runtime_frame(1000 + id, "{}", {}, std::string(kLimit * 3, 'b'));
    // A part past the limit, its frame's header kept to name the call.
    if (id % 17 == 0) {
      stream += runtime_part(2000 + id, runtime_frame(2000 + id, "{}", {}, std::string(kLimit * 2, 'c')), true);
    }
  }
  const std::string joined = runtime_frame(77, call_message({"1"}), {"1"}, std::string(kLimit * 2, 'd'));
  stream += runtime_parts(77, joined, kLimit / 2);
  expected_ids.push_back(77);
  const std::vector<std::uint64_t> expected_refused{1013, 2017, 1026, 2034, 1039};

  for (std::size_t piece : {std::size_t{1}, std::size_t{23}, std::size_t{25}, std::size_t{1000}, kRead}) {
    BridgeFrameReader reader(kLimit, kRead);
    // Room for what the handlers note, so they take none while a read is fed.
    std::vector<std::uint64_t> ids;
    std::vector<std::uint64_t> refused;
    ids.reserve(64);
    refused.reserve(64);
    std::size_t garbage = 0;
    const BridgeFrameReader::Handlers handlers{
        [&](const BridgeFrame& frame) { ids.push_back(frame.id); },
        [&](std::uint64_t id, std::string_view, std::string_view) { refused.push_back(id); },
        [&](std::size_t dropped) { garbage += dropped; }};
    std::size_t allocating_reads = 0;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      const std::string_view read = std::string_view(stream).substr(at, piece);
      vx::testing::fail_allocation_after(0);
      try {
        reader.feed(read, handlers);
      } catch (const std::bad_alloc&) {
      }
      if (vx::testing::allocations_before_failure() < 0) ++allocating_reads;
      vx::testing::fail_allocation_after(-1);
    }
    EXPECT_EQ(allocating_reads, 0u) << "reads of " << piece;
    EXPECT_EQ(ids, expected_ids) << "reads of " << piece;
    EXPECT_EQ(refused, expected_refused) << "reads of " << piece;
    EXPECT_EQ(garbage, 4 * std::string_view("garbage").size()) << "reads of " << piece;
  }
}

Result<BridgeRequest, BridgeRequestError> parse(const std::string& frame) {
  Result<BridgeRequest, BridgeRequestError> parsed = BridgeRequestError{};
  BridgeFrameReader reader;
  reader.feed(frame, {[&](const BridgeFrame& read) { parsed = parse_bridge_request(read); }, {}, {}});
  return parsed;
}

// Undefined, functions, numbers JSON cannot write and ArrayBuffers (at the
// top and nested) each cross as what they were.
TEST(BridgeProtocolTest, ReadsEachArgumentAsWhatTheBundlePassed) {
  const std::vector<std::string> texts{"1",   "",         "",   "null", "NaN", "-Infinity", R"({"\u0000ab":[0,3]})",
                                       R"({"b":[{"\u0000ab":[3,1]}]})", R"("x")"};
  auto parsed = parse(runtime_frame(7, call_message(texts, R"(,"fn":{"2":42},"bin":true)"), texts, std::string_view("\x00\x01\xff\x07", 4)));
  ASSERT_TRUE(parsed.ok()) << parsed.error().error.message;
  EXPECT_EQ(parsed->kind, BridgeRequestKind::kCall);
  EXPECT_EQ(parsed->id, 7u);
  EXPECT_EQ(parsed->module, "Mod");
  EXPECT_EQ(parsed->method, "run");
  EXPECT_EQ(parsed->callbacks, (std::map<std::size_t, std::uint64_t>{{2, 42}}));
  modules::Arguments arguments(*parsed->arguments, {}, parsed->marks);
  EXPECT_EQ(arguments.size(), texts.size());
  EXPECT_EQ(arguments.integer(0).value(), 1);
  EXPECT_TRUE(arguments.is_undefined(1));
  EXPECT_TRUE(arguments.at(1).is_null());
  EXPECT_FALSE(arguments.is_undefined(2));  // the function
  EXPECT_FALSE(arguments.is_undefined(3));  // null is not left out
  EXPECT_TRUE(arguments.is_null(3));
  EXPECT_TRUE(std::isnan(arguments.number(4).value()));
  EXPECT_EQ(arguments.number(5).value(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(arguments.take_array_buffer(6).value(), (std::vector<std::uint8_t>{0x00, 0x01, 0xff}));
  EXPECT_EQ(arguments.at(7)["b"][0], modules::array_buffer({0x07}));
  EXPECT_EQ(arguments.string(8).value(), "x");
  EXPECT_TRUE(arguments.is_undefined(9));  // past the end: left out

  auto describe = parse(runtime_frame(0, R"({"t":"describe","m":"Mod"})"));
  ASSERT_TRUE(describe.ok());
  EXPECT_EQ(describe->kind, BridgeRequestKind::kDescribe);
  auto sync = parse(runtime_frame(0, R"({"t":"sync","m":"Mod","f":"now"})"));
  ASSERT_TRUE(sync.ok());
  EXPECT_TRUE(sync->arguments->empty());
}

// The header counts a frame's message and block in 32 bits: one past that is
// refused, never written with a count that wrapped.
TEST(BridgeProtocolTest, AFramePastWhatItsHeaderCountsIsRefused) {
  EXPECT_TRUE(fits_one_frame(4294967295u, 4294967295u));
  EXPECT_FALSE(fits_one_frame(4294967296u, 0));
  EXPECT_FALSE(fits_one_frame(0, 4294967296u));
}

// An argument the reader cannot take is that argument's fault: the call is
// still made, and the module's readers answer it.
TEST(BridgeProtocolTest, AnUnreadableArgumentIsItsFaultNotTheCalls) {
  // 1024 levels cross, far past any module's own reading; the 1025th does not.
  const std::string deep = std::string(1025, '[') + std::string(1025, ']');
  const std::string deepest = std::string(1024, '[') + std::string(1024, ']');
  const std::vector<std::string> texts{deep, R"("fine")", R"({"\u0000ab":[2,5]})", deepest};
  auto parsed = parse(runtime_frame(3, call_message(texts, R"(,"bin":true)"), texts, "abc"));
  ASSERT_TRUE(parsed.ok()) << parsed.error().error.message;
  modules::Arguments arguments(*parsed->arguments, {}, parsed->marks);
  ASSERT_NE(arguments.fault(0), nullptr);
  EXPECT_EQ(*arguments.fault(0),
            make_error("E_ARGUMENT_TYPE", "argument 0 is not readable: recursion limit exceeded: nesting deeper than "
                                          "1024 levels at line 1 column 1025"));
  EXPECT_EQ(arguments.array(0).error(), *arguments.fault(0));
  EXPECT_TRUE(arguments.at(0).is_null());
  EXPECT_FALSE(arguments.is_null(0));
  EXPECT_EQ(arguments.fault(1), nullptr);
  EXPECT_EQ(arguments.string(1).value(), "fine");
  ASSERT_NE(arguments.fault(2), nullptr);
  EXPECT_EQ(arguments.fault(2)->message, "argument 2 is not readable: it names bytes its message does not hold");
  EXPECT_EQ(arguments.fault(3), nullptr);
  EXPECT_TRUE(arguments.at(3).is_array());
  // What failed to read is still an object to a method that tests the kind.
  for (std::size_t object : {0u, 2u, 3u}) EXPECT_TRUE(arguments.holds_object(object)) << object;
  EXPECT_FALSE(arguments.holds_object(1));

  // One the runtime could not write (a cyclic object) comes as the text of
  // the error writing it threw, in place of its text.
  const std::vector<std::string> unwritten{"", "1", ""};
  parsed = parse(runtime_frame(4, call_message(unwritten, R"(,"uf":{"0":"Converting circular structure to JSON","2":""})"),
                               unwritten));
  ASSERT_TRUE(parsed.ok()) << parsed.error().error.message;
  modules::Arguments written(*parsed->arguments, {}, parsed->marks);
  ASSERT_NE(written.fault(0), nullptr);
  EXPECT_EQ(*written.fault(0), make_error("E_ARGUMENT_TYPE", "Converting circular structure to JSON"));
  EXPECT_FALSE(written.is_undefined(0));
  EXPECT_EQ(written.integer(1).value(), 1);
  ASSERT_NE(written.fault(2), nullptr);
  EXPECT_EQ(written.fault(2)->message, "argument 2 cannot be written");
  EXPECT_FALSE(written.holds_untakable_member(0, "body"));
  EXPECT_FALSE(written.holds_object(0));

  // The runtime names the unwritable arguments that are objects (a cyclic
  // one) apart from the others (a BigInt).
  parsed = parse(runtime_frame(6, call_message(unwritten, R"(,"uf":{"0":"cyclic","2":"bigint"},"uo":[0])"), unwritten));
  ASSERT_TRUE(parsed.ok()) << parsed.error().error.message;
  modules::Arguments kinds(*parsed->arguments, {}, parsed->marks);
  EXPECT_TRUE(kinds.holds_object(0));
  EXPECT_FALSE(kinds.holds_object(1));
  EXPECT_FALSE(kinds.holds_object(2));

  // Beside it, the members the method takes out of it that held another kind.
  parsed = parse(runtime_frame(
      5, call_message(unwritten, R"(,"uf":{"0":"Converting circular structure to JSON"},"tk":{"0":["body"]})"),
      unwritten));
  ASSERT_TRUE(parsed.ok()) << parsed.error().error.message;
  modules::Arguments taken(*parsed->arguments, {}, parsed->marks);
  EXPECT_TRUE(taken.holds_untakable_member(0, "body"));
  EXPECT_FALSE(taken.holds_untakable_member(0, "headers"));
  EXPECT_FALSE(taken.holds_untakable_member(2, "body"));

  // Or beside an argument that was written, without the member.
  const std::vector<std::string> written_text{R"({"url":"u"})"};
  parsed = parse(runtime_frame(7, call_message(written_text, R"(,"tk":{"0":["body"]})"), written_text));
  ASSERT_TRUE(parsed.ok()) << parsed.error().error.message;
  modules::Arguments beside(*parsed->arguments, {}, parsed->marks);
  EXPECT_TRUE(beside.holds_untakable_member(0, "body"));
  EXPECT_EQ(beside.fault(0), nullptr);
  EXPECT_EQ(beside.at(0), Json::parse(R"({"url":"u"})"));
}

// What a request read drops while memory is short (its message once it is
// refused, an argument that names bytes the frame lacks, the arguments read
// before one that runs out) asks for no memory: the library's own teardown
// of [0, [2^20 zeros]] asks for a list of 2^20 + 1 values (32 MiB) where
// only blocks under 17 MiB are left.
TEST(BridgeProtocolTest, WhatAReadDropsWhileMemoryIsShortAsksForNone) {
  std::string zeros = "0";
  for (std::size_t i = 1; i < (1u << 20); ++i) zeros += ",0";
  const std::string wide = "[0,[" + zeros + "]]";
  const std::string tagged = R"([{"\u0000ab":[0,5]},[)" + zeros + "]]";
  const struct {
    const char* name;
    std::string extra;  // members of the call's message past its lengths
    std::vector<std::string> texts;
    bool runs_out;
    std::string error;  // of the call, or of its first argument
  } cases[] = {
      {"a refused call's message", R"(,"x":)" + wide + R"(,"fn":[])", {}, false,
       "function arguments are not an object of positions and callback ids"},
      {"an argument naming bytes the frame lacks", R"(,"bin":true)", {tagged}, false,
       "argument 0 is not readable: it names bytes its message does not hold"},
      {"the arguments before one that runs out", "", {wide, "[0,[" + zeros + ",0]]"}, true, ""},
  };
  for (const auto& c : cases) {
    const std::string message = call_message(c.texts, c.extra);
    std::string arguments;
    for (const auto& text : c.texts) arguments += text;
    const BridgeFrame frame{1, message, arguments, {}};
    vx::testing::LargeAllocationsFail short_of(17u << 20, vx::testing::LargeAllocationsFail::Kind::kNew);
    std::optional<Result<BridgeRequest, BridgeRequestError>> parsed;
    try {
      parsed.emplace(parse_bridge_request(frame));
    } catch (const std::bad_alloc&) {
    }
    EXPECT_EQ(short_of.refused(), c.runs_out ? 1u : 0u) << c.name;
    ASSERT_EQ(parsed.has_value(), !c.runs_out) << c.name;
    if (!parsed) continue;
    if (parsed->ok()) {
      const modules::Arguments read(std::move(*(*parsed)->arguments), {}, (*parsed)->marks);
      EXPECT_EQ(read.fault(0) != nullptr ? read.fault(0)->message : "no fault", c.error) << c.name;
    } else {
      EXPECT_EQ(parsed->error().error.message, c.error) << c.name;
    }
  }
}

TEST(BridgeProtocolTest, RefusesMalformedMessagesNamingTheCallAndItsFunctions) {
  struct Case {
    std::string message;
    std::vector<std::string> texts;
    std::uint64_t id;
    std::string message_start;
    std::map<std::size_t, std::uint64_t> callbacks;
  };
  // Past the 1024 levels the channel reads, the message's object among them.
  const std::string deep = std::string(1024, '[') + std::string(1024, ']');
  const Case cases[] = {
      {"garbage", {}, 3, "message is not JSON", {}},
      {R"({"t":"call","m":"M","f":"g"} trailing)", {}, 3, "message is not JSON", {}},
      {R"({"t":"call","m":"M","f":"g","props":)" + deep + "}", {}, 0, "message is not JSON", {}},
      {"[1]", {}, 3, "message is not a JSON object", {}},
      {R"({"m":"M"})", {}, 3, "message has no type", {}},
      {R"({"t":"eval","m":"M"})", {}, 3, "unknown message type 'eval'", {}},
      {R"({"t":"call","f":"g","fn":{"0":5},"al":[0]})", {""}, 3, "message names no module", {{0, 5}}},
      {R"({"t":"call","m":"","f":"g"})", {}, 3, "message names no module", {}},
      {R"({"t":"call","m":"M"})", {}, 3, "message names no method", {}},
      {R"({"t":"call","m":"M","f":"g","al":{}})", {}, 3, "argument lengths are not an array", {}},
      {R"({"t":"call","m":"M","f":"g","al":[-1]})", {}, 3, "argument lengths are not byte counts", {}},
      {R"({"t":"call","m":"M","f":"g","al":[2]})", {"1"}, 3, "argument lengths are not byte counts", {}},
      {R"({"t":"call","m":"M","f":"g","al":[0]})", {"1"}, 3, "argument lengths do not add up", {}},
      {R"({"t":"call","m":"M","f":"g","al":[1],"fn":[]})", {"1"}, 3, "function arguments are not an object", {}},
      {R"({"t":"call","m":"M","f":"g","al":[1],"fn":{"0":2}})", {"1"}, 3, "function argument '0'", {{0, 2}}},
      {R"({"t":"call","m":"M","f":"g","al":[0],"fn":{"1":2}})", {""}, 3, "function argument '1'", {{1, 2}}},
      {R"({"t":"call","m":"M","f":"g","al":[0],"fn":{"00":2}})", {""}, 3, "function arguments are not", {}},
      {R"({"t":"call","m":"M","f":"g","al":[0],"uf":[]})", {""}, 3, "unwritable arguments are not an object", {}},
      {R"({"t":"call","m":"M","f":"g","al":[0],"uf":{"0":1}})", {""}, 3, "unwritable arguments are not an object", {}},
      {R"({"t":"call","m":"M","f":"g","al":[1],"uf":{"0":"x"}})", {"1"}, 3, "unwritable argument '0'", {}},
      {R"({"t":"call","m":"M","f":"g","al":[0],"uf":{"1":"x"}})", {""}, 3, "unwritable argument '1'", {}},
      {R"({"t":"call","m":"M","f":"g","al":[0],"fn":{"0":2},"uf":{"0":"x"}})", {""}, 3, "unwritable argument '0'",
       {{0, 2}}},
      {R"({"t":"call","m":"M","f":"g","al":[0],"uf":{"0":"x"},"tk":[]})", {""}, 3, "untakable members are not", {}},
      {R"({"t":"call","m":"M","f":"g","al":[0],"uf":{"0":"x"},"tk":{"0":"body"}})", {""}, 3, "untakable members are not",
       {}},
      {R"({"t":"call","m":"M","f":"g","al":[0],"uf":{"0":"x"},"tk":{"0":[1]}})", {""}, 3, "untakable members are not", {}},
      {R"({"t":"call","m":"M","f":"g","al":[0],"tk":{"1":["body"]}})", {""}, 3, "untakable members of argument '1'", {}},
      {R"({"t":"call","m":"M","f":"g","al":[0],"uf":{"0":"x"},"uo":{"0":true}})", {""}, 3, "unwritable objects are not", {}},
      {R"({"t":"call","m":"M","f":"g","al":[0],"uf":{"0":"x"},"uo":[-1]})", {""}, 3, "unwritable objects are not", {}},
      {R"({"t":"call","m":"M","f":"g","al":[0,1],"uf":{"0":"x"},"uo":[1]})", {"", "1"}, 3, "unwritable object '1'", {}},
      {R"({"t":"view","op":"mount","tag":1})", {}, 0, "view request has no id", {}},
      {R"({"t":"view","op":"mount","tag":0})", {}, 4, "view request has no valid tag", {}},
      {R"({"t":"view","op":"spin","tag":1})", {}, 4, "unknown view operation 'spin'", {}},
  };
  for (const auto& c : cases) {
    auto parsed = parse(runtime_frame(c.id, c.message, c.texts));
    ASSERT_FALSE(parsed.ok()) << c.message;
    EXPECT_EQ(parsed.error().error.code, "E_BAD_MESSAGE") << c.message;
    EXPECT_EQ(parsed.error().error.message.rfind(c.message_start, 0), 0u)
        << c.message << " -> " << parsed.error().error.message;
    EXPECT_EQ(parsed.error().id, c.id == 0 ? std::nullopt : std::optional<std::uint64_t>(c.id)) << c.message;
    EXPECT_EQ(parsed.error().callbacks, c.callbacks) << c.message;
  }
  auto refused = refuse_frame(8, "message parts do not make one message", R"({"t":"call","m":"M","f":"g","fn":{"1":6}})");
  EXPECT_EQ(refused.id, std::optional<std::uint64_t>(8));
  EXPECT_EQ(refused.error.message, "message parts do not make one message");
  EXPECT_EQ(refused.callbacks, (std::map<std::size_t, std::uint64_t>{{1, 6}}));
}

struct Written {
  std::uint64_t id = 0;
  std::string message;
  std::string binary;
};

Written written(const OutgoingFrame& frame) {
  std::string bytes = frame.head;
  for (auto piece : frame.binary) bytes += piece;
  Written out;
  auto word = [&](std::size_t at) {
    std::uint64_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
  };
  EXPECT_EQ(word(0), kBridgeMagic);
  out.id = word(4) | word(8) << 32;
  const std::size_t message = word(12), binary = word(20);
  EXPECT_EQ(word(16), 0u);
  EXPECT_EQ(bytes.size(), kBridgeHeaderSize + message + binary);
  out.message = bytes.substr(kBridgeHeaderSize, message);
  out.binary = bytes.substr(kBridgeHeaderSize + message);
  return out;
}

TEST(BridgeProtocolTest, WritesFramesForTheRuntime) {
  struct Case {
    OutgoingFrame frame;
    std::uint64_t id;
    std::string message;
  };
  Case cases[] = {
      {settle_frame(4, Result<Json>(Json{{"a", 1}})), 4, R"({"t":"settle","ok":true,"v":{"a":1}})"},
      {settle_frame(0x100000004ULL, Result<Json>(make_error("E_X", "no"))), 0x100000004ULL,
       R"({"t":"settle","ok":false,"code":"E_X","message":"no"})"},
      {settle_frame(5, Result<Json>(modules::undefined())), 5, R"({"t":"settle","ok":true})"},
      {sync_answer_frame(Result<Json>(Json("line\nbreak"))), 0, R"({"ok":true,"v":"line\nbreak"})"},
      {sync_answer_frame(Result<Json>(modules::undefined())), 0, R"({"ok":true})"},
      {callback_frame(6, Json::array({1, "two"})), 6, R"({"t":"cb","a":[1,"two"]})"},
      {release_frame(7), 7, R"({"t":"release"})"},
      {event_frame("changed", Json{{"n", 1}}), 0, R"({"t":"event","name":"changed","payload":{"n":1}})"},
      {event_frame("bare", modules::undefined()), 0, R"({"t":"event","name":"bare"})"},
      {view_event_frame(3, "onLoad", Json{{"ok", true}}), 0, R"({"t":"viewEvent","tag":3,"name":"onLoad","payload":{"ok":true}})"},
      {quit_frame(2), 0, R"({"t":"quit","code":2})"},
      {error_frame(make_error("E_BAD_MESSAGE", "why")), 0, R"({"t":"error","code":"E_BAD_MESSAGE","message":"why"})"},
  };
  for (const auto& c : cases) {
    auto out = written(c.frame);
    EXPECT_EQ(out.id, c.id) << c.message;
    EXPECT_EQ(out.message, c.message);
    EXPECT_TRUE(out.binary.empty()) << c.message;
  }
}

// A frame the host has no memory to make carries its error instead: an
// answer settles its call, or answers the synchronous request, with
// E_ANSWER_TOO_LARGE; a callback's arguments or an event go as an error
// frame the runtime logs. Nothing of the value is left in the frame.
TEST(BridgeProtocolTest, AFrameTheHostHasNoMemoryToMakeCarriesItsError) {
  constexpr std::size_t kMi = 1024 * 1024;
  std::string text;
  for (std::size_t i = 0; i < 12 * kMi; ++i) text += "\xc3\xa9";  // past the fault in UTF-8, UTF-16 and JSON
  const auto refusal = [](std::string_view what) {
    return R"("code":"E_ANSWER_TOO_LARGE","message":")" + std::string(what) +
           R"( cannot be held by the module host: out of memory"})";
  };
  struct Case {
    const char* name;
    std::function<OutgoingFrame(std::string)> make;
    std::uint64_t id;
    std::string message;
  };
  const std::vector<Case> cases{
      {"answer", [](std::string t) { return settle_frame(4, Result<Json>(Json(std::move(t)))); }, 4,
       R"({"t":"settle","ok":false,)" + refusal("answer")},
      {"rejection", [](std::string t) { return settle_frame(5, Result<Json>(make_error("E_BIG", std::move(t)))); }, 5,
       R"({"t":"settle","ok":false,)" + refusal("answer")},
      {"synchronous answer", [](std::string t) { return sync_answer_frame(Result<Json>(Json::array({std::move(t)}))); },
       0, R"({"ok":false,)" + refusal("answer")},
      {"callback", [](std::string t) { return callback_frame(6, Json::array({std::move(t)})); }, 0,
       R"({"t":"error",)" + refusal("callback arguments")},
      {"event", [](std::string t) { return event_frame("changed", Json{{"text", std::move(t)}}); }, 0,
       R"({"t":"error",)" + refusal("event changed")},
      {"view event", [](std::string t) { return view_event_frame(3, "onLoad", Json(std::move(t))); }, 0,
       R"({"t":"error",)" + refusal("view event onLoad")},
  };
  for (const auto& c : cases) {
    std::string value = text;
    OutgoingFrame frame;
    std::size_t refused = 0;
    {
      vx::testing::LargeAllocationsFail fault(4 * kMi, vx::testing::LargeAllocationsFail::Kind::kBoth);
      frame = c.make(std::move(value));
      refused = fault.refused();
    }
    EXPECT_GT(refused, 0u) << c.name;
    const auto out = written(frame);
    EXPECT_EQ(out.id, c.id) << c.name;
    EXPECT_EQ(out.message, c.message) << c.name;
    EXPECT_TRUE(out.binary.empty()) << c.name;
    EXPECT_EQ(frame.held, nullptr) << c.name;
  }
}

// Converting a long text to UTF-16 only makes it quicker for the runtime to
// take: when there is no room for its UTF-16, the text crosses in the JSON.
TEST(BridgeProtocolTest, ALongTextWithoutRoomForItsUtf16CrossesInTheJson) {
  constexpr std::size_t kMi = 1024 * 1024;
  // Its UTF-16 is mapped afresh (past 32 MiB), and is longer than any room
  // another test of this program leaves kept, which would be reused.
  std::string text;
  for (std::size_t i = 0; i < 20 * kMi; ++i) text += "\xc3\xa9";
  OutgoingFrame frame;
  std::size_t refused = 0;
  {
    vx::testing::LargeAllocationsFail fault(32 * kMi, vx::testing::LargeAllocationsFail::Kind::kMap);
    frame = settle_frame(8, Result<Json>(Json(text)));
    refused = fault.refused();
  }
  EXPECT_GT(refused, 0u);
  const auto out = written(frame);
  EXPECT_TRUE(out.binary.empty());
  EXPECT_TRUE(out.message == R"({"t":"settle","ok":true,"v":")" + text + "\"}") << out.message.substr(0, 80);
}

// Texts are copied by runs and escaped where JSON needs it; native text that
// is not UTF-8 is replaced rather than ending the channel; what JSON cannot
// hold is written the way JSON.stringify writes it.
TEST(BridgeProtocolTest, WritesJsonTheRuntimeReadsBack) {
  struct Case {
    Json value;
    std::string text;
  };
  const std::string long_plain(1000, 'a');
  const Case cases[] = {
      {Json("quote\" backslash\\ tab\t nul" + std::string(1, '\0') + " \x1f del\x7f"),
       R"("quote\" backslash\\ tab\t nul\u0000 \u001f del)" "\x7f\""},
      {Json(long_plain + "\"" + long_plain), "\"" + long_plain + "\\\"" + long_plain + "\""},
      {Json("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"), "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {Json(std::string("bad \xff end \xc3")), "\"bad \xef\xbf\xbd end \xef\xbf\xbd\""},
      {Json(std::string("overlong \xc0\xaf surrogate \xed\xa0\x80")),
       "\"overlong \xef\xbf\xbd\xef\xbf\xbd surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {Json::array({1.5, -0.0, 1e21, std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity(),
                    -7, 18446744073709551615ULL, modules::undefined()}),
       "[1.5,0,1e+21,null,null,-7,18446744073709551615,null]"},
      {Json{{"kept", true}, {"gone", modules::undefined()}, {"__proto__", nullptr}}, R"({"kept":true,"__proto__":null})"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_channel_json(out, c.value, nullptr);
    EXPECT_EQ(out, c.text);
  }
}

// ArrayBuffers cross as their bytes, in the frame's binary block, viewed
// where the settled value keeps them: never copied, never escaped.
TEST(BridgeProtocolTest, ArrayBuffersTravelAsBytesBesideTheJson) {
  Json value{{"body", modules::array_buffer({0x00, 0x22, 0xff})}, {"more", Json::array({modules::array_buffer({})})},
             {"last", modules::array_buffer({0x5c})}};
  auto frame = settle_frame(9, Result<Json>(std::move(value)));
  auto out = written(frame);
  EXPECT_EQ(out.message,
            R"({"t":"settle","ok":true,"v":{"body":{"\u0000ab":[0,3]},"more":[{"\u0000ab":[3,0]}],)"
            R"("last":{"\u0000ab":[3,1]}},"bin":true})");
  EXPECT_EQ(out.binary, std::string("\x00\x22\xff\x5c", 4));
  ASSERT_NE(frame.held, nullptr);
  EXPECT_EQ(static_cast<const void*>(frame.binary[0].data()),
            static_cast<const void*>(frame.held->at("body").get_binary().data()));

  auto top = written(sync_answer_frame(Result<Json>(modules::array_buffer({0x01}))));
  EXPECT_EQ(top.message, R"({"ok":true,"v":{"\u0000ab":[0,1]},"bin":true})");
  EXPECT_EQ(top.binary, "\x01");
}

// A long string crosses in the block: ASCII as it is, other text as UTF-16LE
// at an even offset; a short one, or one that is not UTF-8, stays in the JSON.
TEST(BridgeProtocolTest, LongStringsTravelInTheBlock) {
  const std::string ascii(16 * 1024, 'a');
  const std::string other = std::string(16 * 1024, 'b') + "\xc3\xa9\xf0\x9f\x98\x80";  // e-acute, an emoji
  std::u16string units(16 * 1024, u'b');
  units += u"\u00e9\U0001F600";
  const std::string utf16(reinterpret_cast<const char*>(units.data()), 2 * units.size());
  Json value = Json::array({modules::array_buffer({0x07}), ascii, other, std::string(100, 'c'),
                            std::string(16 * 1024, 'd') + "\xff"});
  auto out = written(settle_frame(3, Result<Json>(std::move(value))));
  const std::string at = std::to_string(1 + ascii.size() + 1);  // after the byte, the text and one pad byte
  const std::string places = R"({"t":"settle","ok":true,"v":[{"\u0000ab":[0,1]},{"\u0000tx":[1,16384,"latin1"]},)"
                             R"({"\u0000tx":[)" + at + "," + std::to_string(utf16.size()) + R"(,"utf16le"]},"ccc)";
  EXPECT_EQ(out.message.substr(0, places.size()), places);
  EXPECT_NE(out.message.find(std::string(16 * 1024, 'd') + "\xef\xbf\xbd\"]"), std::string::npos);
  EXPECT_EQ(out.binary, std::string("\x07", 1) + ascii + std::string(1, '\0') + utf16);
}

// Texts whose UTF-16 passes 32 MiB are converted into room kept from one
// frame to the next: frames alive at once each get room of their own, a
// shorter text reuses the room of a longer one, and each carries its own
// characters only.
TEST(BridgeProtocolTest, VeryLongTextsCarryTheirOwnCharactersInKeptRoom) {
  struct Text {
    std::string utf8;
    std::string utf16;
  };
  const auto text = [](std::size_t units, char fill) {
    Text made{std::string(units - 3, fill) + "\xc3\xa9\xf0\x9f\x98\x80", {}};
    std::u16string wide(units - 3, static_cast<char16_t>(fill));
    wide += u"\u00e9\U0001F600";
    made.utf16.assign(reinterpret_cast<const char*>(wide.data()), 2 * wide.size());
    return made;
  };
  constexpr std::size_t kMi = 1024 * 1024;
  const Text first = text(16 * kMi + kMi / 4, 'x');
  const Text longer = text(17 * kMi, 'y');
  const Text shorter = text(16 * kMi + kMi / 2, 'z');
  EXPECT_EQ(written(settle_frame(1, Result<Json>(Json(longer.utf8)))).binary, longer.utf16);
  {
    auto in_kept_room = settle_frame(2, Result<Json>(Json(first.utf8)));
    auto beside_it = settle_frame(3, Result<Json>(Json(shorter.utf8)));
    EXPECT_EQ(written(in_kept_room).binary, first.utf16);
    EXPECT_EQ(written(beside_it).binary, shorter.utf16);
  }
  EXPECT_EQ(written(settle_frame(4, Result<Json>(Json::array({shorter.utf8, first.utf8})))).binary,
            shorter.utf16 + first.utf16);
  EXPECT_EQ(written(settle_frame(5, Result<Json>(Json(longer.utf8)))).binary, longer.utf16);
}

}  // namespace
}  // namespace vx::platform
