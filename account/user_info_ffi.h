#pragma once
// The account logic's C interface, called by the "UserInfoCxx" and
// "RechargeReminderDecision" modules. Every text handed out is a native
// string (native_string_free); an entry returns null on success or its error
// text, and never both a result and an error. No fault unwinds into the caller.

#include <cstddef>

extern "C" {

// The synchronous entries: (payload, length, output) -> error or null. The
// output is set to null first; a missing output is refused with a fixed text.
char* user_info_normalize_account_state(const char* payload, std::size_t length, char** output);
char* user_info_classify_auth_error(const char* payload, std::size_t length, char** output);
char* user_info_decide_restore_session(const char* payload, std::size_t length, char** output);
char* recharge_reminder_decide(const char* payload, std::size_t length, char** output);

// The account fetch: a prepared request of the backend client.
struct UserInfoRequest;

// On the module's method thread. Success: null, *request set. Failure: an
// error text, *request null, *failure the failure as RequestResult JSON when
// the client gave one.
char* user_info_prepare(UserInfoRequest** request, char** failure);
// On a worker; blocks until the backend client answers. Success: null and the
// RequestResult JSON in *result ("ok" false for the backend's own failures).
char* user_info_fetch(UserInfoRequest* request, char** result);
// Releases a prepared request; null is ignored. Any thread.
void user_info_request_free(UserInfoRequest* request);

}  // extern "C"
