// The common-parameters store: parameters, generation, links, publication.
#include "api/client/common_params.h"

#include <algorithm>
#include <mutex>

namespace vx::api::client {

namespace {


Error not_initialized() {
  return Error{std::string(kCommonParamsNotInitializedCode), std::string(kCommonParamsNotInitializedMessage)};
}

}  // namespace

std::string poisoned_lock_message() {
  // Composed when asked, as the failure it names is never stored.
  std::string message = "Common parameters";
  message += " lock is unavailable.";
  return message;
}

Error poisoned_lock_error() { return Error{std::string(kPoisonedLockCode), poisoned_lock_message()}; }

bool GenerationLink::check() const {
  if (!generation_token_.is_cancelled()) return false;
  request_token_.cancel();
  return true;
}

struct CommonParamsStore::State {
  mutable std::mutex mutex;
  async::CancellationToken generation_token;
  // Handed out only with parameters, which come with a new generation of
  // their own: an id the random source could not give here is never seen.
  Uuid generation = random_uuid_v4().value_or(Uuid{});
  SharedParams params;
  std::vector<std::weak_ptr<GenerationLink>> links;
  async::WatchPublisher<CommonParamsPublication> channel;

  // Drops ended links and returns the live ones (lock held).
  std::vector<std::shared_ptr<GenerationLink>> live_links_locked() {
    std::vector<std::shared_ptr<GenerationLink>> live;
    std::erase_if(links, [&live](const std::weak_ptr<GenerationLink>& weak) {
      auto link = weak.lock();
      if (!link) return true;
      live.push_back(std::move(link));
      return false;
    });
    return live;
  }

  // The live links of generations that have ended (lock held). A generation
  // ended by another thread may not have fired yet: it is stale all the
  // same, so a caller never returns with such a request still running.
  std::vector<std::shared_ptr<GenerationLink>> stale_links_locked() {
    auto live = live_links_locked();
    std::erase_if(live, [this](const std::shared_ptr<GenerationLink>& link) {
      return link->generation_token().same_as(generation_token) && !link->generation_token().is_cancelled();
    });
    return live;
  }

  // Lock held: installs `next`, starts a new generation when asked, publishes.
  // The old generation token is returned to be fired outside the lock. A new
  // generation whose id the random source cannot give changes nothing: two
  // generations under one id would be told apart by nobody.
  Result<std::optional<async::CancellationToken>> install_locked(SharedParams next, bool new_generation) {
    std::optional<Uuid> id;
    if (new_generation) {
      auto fresh = random_uuid_v4();
      if (!fresh.ok()) return std::move(fresh).error();
      id = fresh.value();
    }
    params = std::move(next);
    std::optional<async::CancellationToken> ended;
    if (id) {
      ended = generation_token;
      generation_token = async::CancellationToken();
      generation = *id;
    }
    CommonParamsPublication publication{generation, params, std::nullopt};
    if (params) publication.token = generation_token.child();
    channel.publish(std::move(publication));
    return ended;
  }
};

CommonParamsStore::CommonParamsStore() : state_(std::make_unique<State>()) {}
CommonParamsStore::~CommonParamsStore() = default;

CommonParamsStore& CommonParamsStore::instance() {
  static CommonParamsStore* store = new CommonParamsStore();  // lives as long as the process
  return *store;
}

Result<CommonParamsGrant> CommonParamsStore::snapshot() {
  std::lock_guard lock(state_->mutex);
  if (!state_->params) return not_initialized();
  return CommonParamsGrant{state_->generation, state_->params, state_->generation_token.child()};
}

Result<CommonParamsLease> CommonParamsStore::take_lease(const async::CancellationToken& request_token) {
  std::shared_ptr<GenerationLink> link;
  CommonParamsGrant grant;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->params) return not_initialized();
    grant = CommonParamsGrant{state_->generation, state_->params, state_->generation_token.child()};
    link = std::make_shared<GenerationLink>(request_token, state_->generation_token);
    state_->live_links_locked();
    state_->links.push_back(link);
  }
  link->check();
  return CommonParamsLease{std::move(grant), std::move(link)};
}

void CommonParamsStore::check_links() {
  std::vector<std::shared_ptr<GenerationLink>> stale;
  {
    std::lock_guard lock(state_->mutex);
    stale = state_->stale_links_locked();
  }
  for (const auto& link : stale) link->request_token().cancel();
}

Status CommonParamsStore::update(const std::function<Result<Change>(const SharedParams&)>& change) {
  check_links();
  std::optional<async::CancellationToken> ended;
  std::vector<std::shared_ptr<GenerationLink>> stale;
  {
    std::lock_guard lock(state_->mutex);
    auto next = change(state_->params);
    if (!next.ok()) return next.error();
    auto installed = state_->install_locked(std::move(next.value().next), next.value().new_generation);
    if (!installed.ok()) return std::move(installed).error();
    ended = std::move(installed).value();
    stale = state_->stale_links_locked();
  }
  // Tokens fire outside the lock: their waiters may be woken on this thread.
  if (ended) ended->cancel();
  for (const auto& link : stale) link->request_token().cancel();
  return ok_status();
}

Status CommonParamsStore::initialize(JsonObject values) {
  auto shared = std::make_shared<const JsonObject>(std::move(values));
  return update([&shared](const SharedParams&) -> Result<Change> { return Change{shared, true}; });
}

Status CommonParamsStore::set(const JsonObject& values, bool cancel_in_flight) {
  return update([&](const SharedParams& current) -> Result<Change> {
    if (!current) return not_initialized();
    JsonObject next = *current;
    for (const auto& [key, value] : values.items()) next[key] = value;  // an existing key keeps its place
    return Change{std::make_shared<const JsonObject>(std::move(next)), cancel_in_flight};
  });
}

Status CommonParamsStore::unset(const std::vector<std::string>& keys, bool cancel_in_flight) {
  return update([&](const SharedParams& current) -> Result<Change> {
    if (!current) return not_initialized();
    std::vector<std::pair<std::string, nlohmann::ordered_json>> members;
    members.reserve(current->size());
    for (const auto& [key, value] : current->items()) members.emplace_back(key, value);
    for (const auto& key : keys) {
      auto it = std::find_if(members.begin(), members.end(), [&key](const auto& m) { return m.first == key; });
      if (it == members.end()) continue;
      // The last member fills the gap, as the bundle's own store does.
      if (std::next(it) != members.end()) *it = std::move(members.back());
      members.pop_back();
    }
    JsonObject next = JsonObject::object();
    for (auto& [key, value] : members) next[key] = std::move(value);
    return Change{std::make_shared<const JsonObject>(std::move(next)), cancel_in_flight};
  });
}

Status CommonParamsStore::reset() {
  return update([](const SharedParams&) -> Result<Change> { return Change{nullptr, true}; });
}

async::WatchSubscriber<CommonParamsPublication> CommonParamsStore::subscribe() {
  std::lock_guard lock(state_->mutex);
  return state_->channel.subscribe();
}

Uuid CommonParamsStore::generation() const {
  std::lock_guard lock(state_->mutex);
  return state_->generation;
}

SharedParams CommonParamsStore::params() const {
  std::lock_guard lock(state_->mutex);
  return state_->params;
}

std::size_t CommonParamsStore::live_links() const {
  std::lock_guard lock(state_->mutex);
  std::size_t count = 0;
  for (const auto& weak : state_->links) count += weak.expired() ? 0 : 1;
  return count;
}

}  // namespace vx::api::client
