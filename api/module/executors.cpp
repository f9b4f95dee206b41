#include "api/module/executors.h"

namespace vx::api::module {

modules::BoundedExecutor& rpcExecutor() {
  static modules::BoundedExecutor executor(4, 128);
  return executor;
}

modules::BoundedExecutor& interactiveRpcExecutor() {
  static modules::BoundedExecutor executor(2, 32);
  return executor;
}

modules::BoundedExecutor& domainExecutor() {
  static modules::BoundedExecutor executor(2, 128);
  return executor;
}

modules::BoundedExecutor& httpExecutor() {
  static modules::BoundedExecutor executor(4, 64);
  return executor;
}

modules::BoundedExecutor& dnsExecutor() {
  static modules::BoundedExecutor executor(4, 256);
  return executor;
}

}  // namespace vx::api::module
