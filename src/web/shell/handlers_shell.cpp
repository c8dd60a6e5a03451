// The terminal page and the administrator's own system account. The terminal
// runs in the agent as the Linux account that belongs to the login (its own,
// or one root linked to it), never as root.
#include "auth/csrf.h"
#include "client/ops/shell.h"
#include "client/ops/users.h"
#include "validate/validate.h"
#include "web/shell/bridge.h"
#include "web/shell/shell.h"

namespace velqor::web {

namespace {

const std::string kBack = "/shell";

// The page's own policy: the emulator adds <style> elements as it runs.
constexpr const char* kShellCSP =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; frame-ancestors 'none'; "
    "form-action 'self'; base-uri 'none'";

struct shellData {
  std::string Login, Account;
  bool Linked = false, NoAccount = false, Reserved = false, Acting = false;
  std::string Error;
  std::string Socket;  // the terminal box's socket path with the page's token
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(shellData, Login, Account, Linked, NoAccount, Reserved, Acting, Error, Socket)

client::ShellAccountReply shellAccountOf(Page& p, const std::string& login) {
  return client::ShellAccount(p.agent(), p.ctx(), {.Login = login});
}

void shellPage(Page& p) {
  const auto& who = p.who();
  shellData d;
  d.Acting = who.Real.has_value();
  d.Login = d.Account = who.User.Username;
  try {
    auto a = shellAccountOf(p, d.Login);
    d.Account = a.Account;
    d.Linked = a.Linked;
    d.NoAccount = !a.Exists;
    if (!d.Linked) {
      try {
        validate::Username(d.Login);
      } catch (const std::exception&) {  // the page says why: the name is the system's
        d.Reserved = true;
      }
    }
  } catch (const std::exception& e) {
    d.Error = daemonMessage(e);
  }
  d.Socket = "/shell/ws?t=" + auth::CSRFToken(who.Session.TokenHash);
  p.w.header().set("Content-Security-Policy", kShellCSP);
  p.show("shell", "Terminal", d);
}

void shellAccount(Page& p) {
  const auto& who = p.who();
  const auto& name = who.User.Username;
  if (who.Real) return p.fail(kBack, "Nothing to do.");
  client::ShellAccountReply a;
  try {
    a = shellAccountOf(p, name);
  } catch (const std::exception& e) {
    p.warn("shell.account", e);
    return p.fail(kBack, "Nothing to do.");
  }
  if (a.Exists || a.Linked) return p.fail(kBack, "Nothing to do.");
  try {
    validate::Username(name);
  } catch (const std::exception& e) {
    return p.fail(kBack, std::string("Your user name cannot be a system account: ") + e.what());
  }
  client::UserCreateReply made;
  try {
    made = client::UserCreate(p.agent(), p.ctx(), {.Username = name, .Parent = ""});
  } catch (const std::exception& e) {
    p.warn("user.create", e);
    return p.fail(kBack, "The server could not create the account: " + daemonMessage(e));
  }
  try {
    p.st().SetLinuxAccount(p.ctx(), who.User.ID, made.UID, made.Root);
  } catch (const std::exception& e) {
    return p.failed(kBack, "The account was created but could not be stored.", "store system account", e);
  }
  p.audit("shell.account", "user", who.User.ID, {{"username", name}});
  p.ok(kBack, "Your system account " + name + " is ready.");
}

}  // namespace

void shellRoutes(Routes& m) {
  m.page("GET /shell", {"admin"}, shellPage);
  m.page("POST /shell/account", {"admin"}, shellAccount);
  m.page("GET /shell/ws", {"admin"}, shellSocket);
}

}  // namespace velqor::web
