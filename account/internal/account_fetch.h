#pragma once
// The account fetch's handle: a request of the backend client prepared by
// user_info_prepare, owned by the caller until user_info_request_free.

#include <memory>

#include "account/user_info_ffi.h"
#include "api/client/execution.h"
#include "modules/bounded_executor.h"

struct UserInfoRequest {
  std::unique_ptr<vx::api::client::PreparedInternalRpc> rpc;
};

namespace vx::account {

// The backend client's cancellation of the request: a fetch that runs or is
// about to run with it ends as cancelled. Null is ignored; never fails.
void abort_user_info_request(UserInfoRequest* request);
// True for null or once the request's cancellation has fired.
bool user_info_request_is_cancelled(const UserInfoRequest* request);

// The fetches' queue: 4 workers, 128 waiting places, made on first use and
// shared by every "UserInfoCxx" instance.
modules::BoundedExecutor& user_info_fetch_executor();

}  // namespace vx::account
