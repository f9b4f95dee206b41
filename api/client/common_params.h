#pragma once
// The common-parameters store: the parameters every request with
// "useCommonParams" takes, and the generation that one command can end,
// cancelling every request started under the previous parameters.
//
// A grant (the snapshot a request takes) holds a child of the generation
// token. A link ties a request's own token to the generation current when it
// started (the managed request's lease): when that generation ends, the
// request's token fires. The store keeps links weakly; a link lives as long
// as its holder keeps it.
//
// Threads: any. One lock (the common-parameters lock); code that needs the
// client lock as well takes the client lock first. Tokens fire outside it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/async/async.h"
#include "api/client/options.h"
#include "common/result.h"
#include "common/uuid.h"

namespace vx::api::client {

inline constexpr std::string_view kCommonParamsNotInitializedCode = "common_params_not_initialized";
inline constexpr std::string_view kCommonParamsNotInitializedMessage = "Common parameters have not been initialized";
// The store's lock cannot be poisoned (RAII); the failure a poisoned lock
// would give stays as one constant pair.
inline constexpr std::string_view kPoisonedLockCode = "lock_poisoned";
std::string poisoned_lock_message();  // 38 characters
Error poisoned_lock_error();

using SharedParams = std::shared_ptr<const JsonObject>;

// What a request with "useCommonParams" takes at admission.
struct CommonParamsGrant {
  Uuid generation{};
  SharedParams params;             // never changes after the grant
  async::CancellationToken token;  // child of the generation token
};

// A request's tie to one generation (see above).
class GenerationLink {
 public:
  GenerationLink(async::CancellationToken request_token, async::CancellationToken generation_token)
      : request_token_(std::move(request_token)), generation_token_(std::move(generation_token)) {}
  // Fires the request's token when the generation has ended; true when it has.
  bool check() const;
  const async::CancellationToken& generation_token() const { return generation_token_; }
  const async::CancellationToken& request_token() const { return request_token_; }

 private:
  async::CancellationToken request_token_;
  async::CancellationToken generation_token_;
};

// A managed request's lease: a grant plus its link.
struct CommonParamsLease {
  CommonParamsGrant grant;
  std::shared_ptr<GenerationLink> link;
};

// What the store publishes after every change.
struct CommonParamsPublication {
  Uuid generation{};
  SharedParams params;                          // null: parameters absent
  std::optional<async::CancellationToken> token;  // child of the generation token; absent with no params
};

class CommonParamsStore {
 public:
  CommonParamsStore();
  ~CommonParamsStore();
  CommonParamsStore(const CommonParamsStore&) = delete;
  CommonParamsStore& operator=(const CommonParamsStore&) = delete;

  // The process-wide store, made on first use.
  static CommonParamsStore& instance();

  // A snapshot of the current parameters, or "common_params_not_initialized".
  Result<CommonParamsGrant> snapshot();
  // A grant plus a link of `request_token` to the current generation; fires
  // the token at once when the grant's generation has already ended.
  Result<CommonParamsLease> take_lease(const async::CancellationToken& request_token);

  // The operations of the client commands.
  Status initialize(JsonObject values);
  Status set(const JsonObject& values, bool cancel_in_flight);
  Status unset(const std::vector<std::string>& keys, bool cancel_in_flight);
  Status reset();

  // Latest publication and a wake on every change.
  async::WatchSubscriber<CommonParamsPublication> subscribe();
  // Current generation and parameters (tests, diagnostics).
  Uuid generation() const;
  SharedParams params() const;
  std::size_t live_links() const;

 private:
  struct State;
  struct Change {
    SharedParams next;
    bool new_generation = false;
  };
  // One parameter operation: links checked before, the change under the
  // lock, the old generation fired and the links checked again after.
  Status update(const std::function<Result<Change>(const SharedParams&)>& change);
  void check_links();

  std::unique_ptr<State> state_;
};

}  // namespace vx::api::client
