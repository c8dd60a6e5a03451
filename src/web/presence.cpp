#include "web/presence.h"

namespace velqor::web {

bool mayMail(const store::User& u) { return u.Role != "customer" || u.Caps.Mail; }
bool mayFTP(const store::User& u) { return u.Role != "customer" || u.Caps.FTP; }

}  // namespace velqor::web
