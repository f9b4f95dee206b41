#pragma once
// The domain store's thread, for this folder's sources and tests.
//
// Every read and write of the domain cache in the key-value store runs on
// one thread of its own ("domain-store"), in the order the jobs were
// posted: the directory and the discovery run on the request runtime's
// threads, which must not wait for a disk, and a store that waited for a
// free thread of the shared blocking pool would wait behind HTTP and DNS
// work. One thread also orders the writes: a plan is never written after
// a later one, and the reset's closing comes between the writes before it
// and the reads after it.

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "api/request/request.h"

namespace vx::domain::internal {

// Any thread, a job of the store included (it then runs after the running
// job). When no thread can be started the job runs on the caller's thread,
// logged: late is better than lost.
void post_to_domain_store(std::function<void()> job);

// `job` on the store's thread, awaited; a job that throws makes the await
// throw.
template <typename T>
boost::asio::awaitable<T> on_domain_store(std::function<T()> job) {
  std::function<void(std::function<void()>)> start = [](std::function<void()> work) {
    post_to_domain_store(std::move(work));
  };
  auto running = api::run_blocking_on<T>(std::move(start), std::move(job));
  co_return co_await std::move(running);
}

// Returns once every job posted before the call has run. Not on the store's
// thread.
void wait_for_domain_store();

}  // namespace vx::domain::internal
