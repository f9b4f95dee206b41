#include "api/module/executors.h"

#include "common/crypto.h"

namespace vx::api::module {
namespace {

// Set up before the workers so that OpenSSL's exit clean-up runs after they
// have been joined (see init_crypto_before_workers).
modules::BoundedExecutor make_executor(std::uint64_t workers, std::uint64_t capacity) {
  init_crypto_before_workers();
  return modules::BoundedExecutor(workers, capacity);
}

}  // namespace

modules::BoundedExecutor& rpcExecutor() {
  static modules::BoundedExecutor executor = make_executor(4, 128);
  return executor;
}

modules::BoundedExecutor& interactiveRpcExecutor() {
  static modules::BoundedExecutor executor = make_executor(2, 32);
  return executor;
}

modules::BoundedExecutor& domainExecutor() {
  static modules::BoundedExecutor executor = make_executor(2, 128);
  return executor;
}

modules::BoundedExecutor& httpExecutor() {
  static modules::BoundedExecutor executor = make_executor(4, 64);
  return executor;
}

modules::BoundedExecutor& dnsExecutor() {
  static modules::BoundedExecutor executor = make_executor(4, 256);
  return executor;
}

}  // namespace vx::api::module
