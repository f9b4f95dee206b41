#pragma once
// The messages between the module host and the bundle's runtime. Both ways
// and on both channels they travel as frames:
//
//   header, 24 bytes: six u32 little-endian words: the magic "VXB1", the id
//     (low word, high word), the message length M, the arguments length A
//     and the binary length B;
//   M bytes: the message, a compact JSON object;
//   A bytes: the arguments' JSON texts one after another (runtime -> host);
//   B bytes: the bytes of every ArrayBuffer the message or the arguments
//     hold, which cross as they are: JSON holds {"\u0000ab":[offset,length]}
//     in their place, an offset into these bytes. From the host, a string of
//     16 KiB or more crosses the same way, its place
//     {"\u0000tx":[offset,length,form]}: ASCII as its bytes, form "latin1",
//     any other text as UTF-16LE at an even offset, form "utf16le".
//
// The id is the call's (0 for a fire-and-forget call, a describe and a plain
// synchronous call), so a frame that arrives whole is answered under its id
// even when nothing in it can be read. Each argument is read on its own: one
// the host cannot read (nested deeper than the reader goes) reaches the
// module as that argument's fault, and the call is still made.
//
// A frame from the runtime holds at most 16 MiB past its header. A longer one
// is written as parts, one after another with nothing between them:
//
//   part header, 24 bytes: six u32 little-endian words: the magic "VXBP",
//     the id (low word, high word), the part's length P (at most 16 MiB), 1
//     on the last part (else 0), and 0;
//   P bytes: the next piece of the frame, its own header included.
//
// The host joins the pieces and reads the frame they make, so a call of any
// size goes through while the host holds no more than the call has carried.
// The host's frames to the runtime are never split.
//
// Runtime -> host, on the call channel:
//   {"t":"call","m":"Module","f":"method","al":[..],"fn":{"2":5},"uf":{"0":".."}}
//     "al" lists each argument's text length in bytes. An empty text is
//     undefined, a function when "fn" maps its position to the callback id
//     the runtime keeps it under, or an argument the runtime could not write
//     (a cyclic object) when "uf" maps its position to the text of the error
//     writing it threw, which reaches the module as that argument's fault;
//     "tk" maps a position to the members the method takes out of that
//     argument ("takes") that hold a value of another kind than the method
//     takes. A member the method takes is read as a property access reads
//     it (own or inherited, through a getter): a value it takes stands in
//     the argument's text in its place, one of another kind only in "tk".
//     "NaN", "Infinity" and "-Infinity" are those numbers; any other text is
//     JSON.
// Runtime -> host, on the synchronous channel (one request at a time):
//   {"t":"describe","m":"Module"} / {"t":"sync","m":..,"f":..,"al":[..],"fn":{..}}
//     A sync request with an id calls a checked promise method: the answer
//     tells whether the call was taken (its promise settles on the call
//     channel under that id) or refused by the method's check (the bundle
//     throws at the call). A request the host refuses (it does not read, or
//     there is no memory for it) is taken and its promise rejected.
// Runtime -> host, view requests on the call channel (answered by "settle"):
//   {"t":"view","op":"create","tag":3,"name":"Component","props":{..}}
//   {"t":"view","op":"update","tag":3,"props":{..}}
//   {"t":"view","op":"mount"|"unmount"|"destroy","tag":3}
//   {"t":"view","op":"layout","tag":3,"layout":{"x":0,"y":0,"width":..,"height":..,"pointScaleFactor":1}}
//   {"t":"view","op":"command","tag":3,"command":"reload","a":[..]}
// Host -> runtime: "settle" (id: the call's), "cb" and "release" (id: the
// callback's), "event", "viewEvent", "quit", "error"; see the writers below.
// A settled value, an answer and a payload left out are undefined.
// Synchronous answers are {"ok":true,"v":..} or {"ok":false,"code":..,"message":..}.
// A describe answer is {"methods":[{"name":..,"kind":"promise"|"checked"|
// "sync"|"void","length":N,"args":[..],"takes":[[0,"body"]],"reads":[[2,"headers",true]]}],
// "constants":{..}}, "args" (the declared argument kinds), "takes" (members
// taken out of object arguments) and "reads" (the members an object argument
// is read for, sent alone, true for one read as a list of names) only for
// methods that declare them.
//
// Texts: the runtime writes a lone surrogate as U+FFFD, as the runtime's own
// conversion of a string to UTF-8 does; the host writes invalid UTF-8 from
// native code as U+FFFD.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "modules/native_module.h"
#include "modules/view_component.h"

namespace vx::platform {

using modules::Json;

inline constexpr std::size_t kBridgeHeaderSize = 24;
inline constexpr std::uint32_t kBridgeMagic = 0x31425856;  // "VXB1" in memory order
inline constexpr std::uint32_t kBridgePartMagic = 0x50425856;  // "VXBP" in memory order
// The most a frame from the runtime holds past its header, and a part of a
// longer one; a longer frame that is not in parts is skipped and its call
// answered with kBadMessage.
inline constexpr std::size_t kBridgeFrameLimit = 16 * 1024 * 1024;
// The member name of an ArrayBuffer's place in JSON on the channel.
inline constexpr std::string_view kArrayBufferTag{"\0ab", 3};

// A whole frame from the runtime; the views point into the reader's buffer.
struct BridgeFrame {
  std::uint64_t id = 0;
  std::string_view message;
  std::string_view arguments;
  std::string_view binary;
};

// Cuts the runtime's byte stream into frames and joins the parts of a long
// one. Memory stays within one frame of the limit plus the parts joined so
// far: a whole frame past the limit is skipped as it streams past (its
// message is kept when the message alone fits, so the call can be named).
// A join holds at most the size its frame's own header declares, reserved
// once that header is in. A frame, part or join the host has no memory for
// is refused the same way ("message of N bytes cannot be held") and the
// reader goes on with the next. Each call refused gets one refusal: the parts of
// a frame still to come after its refusal are dropped up to its last part,
// so a synchronous request is answered once. Bytes that do not start a
// frame are dropped up to the next magic.
class BridgeFrameReader {
 public:
  struct Handlers {
    std::function<void(const BridgeFrame&)> frame;
    // A frame that cannot be read, with the reason (the text its call is
    // answered with); `message` is its message when that much of it came.
    std::function<void(std::uint64_t id, std::string_view reason, std::string_view message)> refused;
    std::function<void(std::size_t dropped)> garbage;
  };

  // `read_size`: the most one feed brings. Reads of at most that many bytes
  // take no memory of their own: only a frame longer than the room held
  // asks for more, and is refused when it cannot have it.
  explicit BridgeFrameReader(std::size_t limit = kBridgeFrameLimit, std::size_t read_size = 64 * 1024);
  void feed(std::string_view data, const Handlers& handlers);

 private:
  // The room of a join, mapped once for the size its frame declares: the
  // system gives its pages as the parts fill them, so a header that declares
  // more than comes costs address space, not memory.
  class Room {
   public:
    Room() = default;
    Room(Room&& other) noexcept;
    Room& operator=(Room&&) = delete;
    ~Room() { reset(); }
    bool map(std::size_t size);  // false when the system cannot give that much
    void append(std::string_view bytes);
    std::string_view view() const { return {data_, used_}; }
    void reset();

   private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t used_ = 0;
  };

  // The bytes the frame or part at the buffer's start still lacks; 0 when
  // none is being gathered.
  std::size_t lacking_bytes() const;
  // Passes the bytes of a frame being skipped (keeping what names its call)
  // off the front of `data`.
  void pass_skipped(std::string_view& data, const Handlers& handlers);
  // Room in the buffer for the frame at `start_`, `total` bytes past its
  // header; false when the system has none.
  bool room_for_frame(std::uint64_t total);
  void take_part(std::uint64_t id, std::string_view piece, bool last, const Handlers& handlers);
  // Refuses the frame being joined, named by `message` or else by the
  // message the join holds; when its parts go on (`last` false) the rest of
  // them are dropped.
  void refuse_join(std::string_view reason, bool last, const Handlers& handlers,
                   std::optional<std::string_view> message = std::nullopt);
  void end_skip(const Handlers& handlers);

  std::size_t limit_;
  std::string buffer_;
  std::size_t start_ = 0;  // first unread byte of buffer_
  // Skipping a long frame or part: bytes still to drop, and when its message
  // is kept, the bytes of it still to gather first. A part's message is
  // found through its frame's header, gathered first (`keep_header_`).
  std::uint64_t skip_ = 0;
  std::uint64_t keep_ = 0;
  bool keep_header_ = false;
  std::array<char, kBridgeHeaderSize> kept_header_{};
  std::size_t kept_header_size_ = 0;
  bool skip_refuses_ = false;  // false: the skipped part's call was refused already
  bool skip_unheld_ = false;   // skipped for want of memory, not for its length
  std::uint64_t skipped_id_ = 0;
  std::uint64_t skipped_size_ = 0;
  std::string kept_;
  // Joining the parts of a long frame: its header gathered first, then the
  // room for the size it declares (`join_size_`, 0 until then).
  bool joining_ = false;
  std::uint64_t join_id_ = 0;
  std::uint64_t join_size_ = 0;
  std::string join_head_;
  Room joined_;
  // Dropping the remaining parts of a refused frame, up to its last.
  bool dropping_ = false;
  std::uint64_t drop_id_ = 0;
};

enum class BridgeRequestKind { kCall, kDescribe, kSync, kView };

enum class ViewOperation { kCreate, kUpdate, kMount, kUnmount, kLayout, kCommand, kDestroy };

struct BridgeRequest {
  BridgeRequestKind kind = BridgeRequestKind::kCall;
  std::uint64_t id = 0;  // kCall: 0 = no answer wanted; kSync: the checked promise's id, 0 for none
  std::string module;
  std::string method;                          // not for kDescribe
  // Function, undefined and unreadable positions hold null. Held so that a
  // request dropped while memory is short (refused, unwound) asks for none.
  json::Holder<Json> arguments = Json::array();
  std::map<std::size_t, std::uint64_t> callbacks;  // argument position -> callback id
  modules::ArgumentMarks marks;
  // kView only: module holds the component name (create), method the command.
  ViewOperation view_operation = ViewOperation::kCreate;
  std::int64_t view_tag = 0;
  json::Holder<Json> props = Json::object();  // create, update
  modules::LayoutMetrics layout;  // layout
};

struct BridgeRequestError {
  Error error;                     // code kBadMessage
  std::optional<std::uint64_t> id;  // the call to reject, when there is one
  std::map<std::size_t, std::uint64_t> callbacks;  // the functions it carried, when they could be read
};

Result<BridgeRequest, BridgeRequestError> parse_bridge_request(const BridgeFrame& frame);
// The answer to a frame the reader refused (`reason`), read for what names
// its call: the error carries the id and the functions to release (none when
// there is no memory left to read them).
BridgeRequestError refuse_frame(std::uint64_t id, std::string_view reason, std::string_view message);
// The answer to a whole frame the host ran out of memory handling: "message
// of N bytes cannot be held", N its length past its header.
BridgeRequestError refuse_unheld_frame(const BridgeFrame& frame);
// That refusal's error (kBadMessage) for a call of `bytes` past its header.
Error unheld_call(std::uint64_t bytes);

// The UTF-16 of a long text, held while its frame lives; the release keeps
// the room of a very long one for the next (bridge_protocol.cpp).
struct ConvertedTextRelease {
  std::size_t kept_units = 0;  // the room's size when it may be kept, else 0
  void operator()(char16_t* units) const noexcept;
};
using ConvertedText = std::unique_ptr<char16_t[], ConvertedTextRelease>;

// A frame for the runtime. The binary block is written from where the values
// keep their bytes, so it is never copied.
struct OutgoingFrame {
  std::string head;  // header and message
  std::vector<std::string_view> binary;  // the binary block, in pieces
  std::shared_ptr<const Json> held;      // what the pieces view
  std::shared_ptr<std::deque<ConvertedText>> texts;  // and the texts converted for them
  std::size_t size() const;
};

// A frame's header gives its message and its binary block as 32-bit byte
// counts: what a frame for the runtime can carry. An answer past it settles
// its call with kAnswerTooLarge "answer of N bytes is longer than one frame
// can carry (4294967295 bytes)"; a callback's arguments or an event past it
// go as an error frame with that code, which the runtime logs. A frame the
// host has no memory to build goes the same way, "answer cannot be held by
// the module host: out of memory" ("callback arguments", "event NAME"): so
// the frame writers never throw for what a value holds.
inline constexpr std::uint64_t kFramePartLimit = 0xFFFFFFFFu;
inline constexpr std::string_view kAnswerTooLarge = "E_ANSWER_TOO_LARGE";
bool fits_one_frame(std::uint64_t message_bytes, std::uint64_t binary_bytes);

OutgoingFrame settle_frame(std::uint64_t id, Result<Json> outcome);
OutgoingFrame callback_frame(std::uint64_t callback_id, Json arguments);
OutgoingFrame release_frame(std::uint64_t callback_id);
OutgoingFrame event_frame(std::string_view event, Json payload);
OutgoingFrame view_event_frame(std::int64_t tag, std::string_view event, Json payload);
OutgoingFrame quit_frame(int exit_code);
OutgoingFrame error_frame(const Error& error);
OutgoingFrame sync_answer_frame(Result<Json> outcome);

// JSON text of a value as the channel writes it: strings copied by runs,
// invalid UTF-8 as U+FFFD, numbers that are not finite and undefined array
// elements as null, undefined members left out, ArrayBuffers as tagged
// places whose bytes are appended to `binary` (when given; else null).
void append_channel_json(std::string& out, const Json& value, std::vector<std::string_view>* binary);

}  // namespace vx::platform
