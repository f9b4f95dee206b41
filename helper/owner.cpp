#include "helper/owner.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ostream>
#include <vector>

#include "helper/text.h"

namespace vx::helper {

std::string owner_sid_for_uid(uid_t uid) { return "S-1-5-21-0-0-0-" + std::to_string(uid); }

HelperResult<uid_t> query_session_owner() {
  uid_t uid = ::getuid();
  bool named_by_launcher = false;
  // An elevating launcher names the user who asked for elevation; the
  // variables only count when we really run elevated.
  if (::geteuid() == 0) {
    for (const char* variable : {"SUDO_UID", "PKEXEC_UID"}) {
      const char* value = std::getenv(variable);
      if (value == nullptr) continue;
      std::string text(value);
      if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos ||
          std::stoull(text) > 0xFFFFFFFEull) {
        return helper_error(40, std::string("cannot resolve the current session: ") + variable +
                                    " is not a user id: " + text);
      }
      uid = static_cast<uid_t>(std::stoull(text));
      named_by_launcher = true;
      break;
    }
  }
  // Root that no launcher started for a user runs for no one's desktop (a
  // service, a boot script): the session-0 case, not an account to resolve.
  if (uid == 0 && !named_by_launcher) return helper_error(40, "the installer is not owned by an interactive session");
  return uid;
}

HelperStatus print_owner_sid(std::ostream& out) {
  VX_HELPER_ASSIGN_OR_RETURN(uid_t uid, query_session_owner());
  passwd entry {};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
  const std::string account = std::to_string(uid);
  if (rc != 0) return helper_error(41, "cannot resolve account " + account + ": " + status_form(rc));
  if (found == nullptr) return helper_error(41, "cannot resolve account " + account + ": " + status_form(ENOENT));
  const std::string name = found->pw_name;
  // The super-user and the unprivileged "nobody" account are not users of a desktop.
  if (uid == 0 || uid == 65534) return helper_error(41, "interactive owner " + name + " resolved to a service account");
  out << owner_sid_for_uid(uid) << "\n";
  return helper_ok();
}

}  // namespace vx::helper
