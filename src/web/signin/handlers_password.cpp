// Password-link mails (invitations and resets), the forgotten-password form
// and the page where a link sets a new password. These pages are reached
// without a session; they carry the pre-sign-in form token instead.
#include "auth/auth.h"
#include "base/strings.h"
#include "client/ops/mail.h"
#include "web/core/page.h"
#include "web/signin/signin.h"

namespace velqor::web {

namespace {

constexpr auto kReadyWait = std::chrono::seconds(3);
constexpr const char* kLinkGone = "This link has expired or was used already. Ask for a new one.";

// The page data of the forgotten-password and reset pages.
struct resetData {
  std::string PoW;
  bool Sent = false;
  std::string Token;
  bool NeedCode = false, Invite = false, Done = false;
  std::string Error;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(resetData, PoW, Sent, Token, NeedCode, Invite, Done, Error)

resetData make(const std::function<void(resetData&)>& fill) {
  resetData d;
  fill(d);
  return d;
}

// The reset page's address holds the link's token. The panel-wide
// "same-origin" referrer policy keeps it from other sites; "no-referrer"
// would make browsers post the page's form with "Origin: null", which the
// same-origin check must refuse.
void renderReset(Page& p, const std::string& form, int status, const resetData& d) {
  p.noStore();
  p.csrf = form;
  p.show("reset", "Password", d, status);
}

void forgotForm(Page& p) {
  if (!canMail(p.s, p.ctx())) {
    p.s.hidden(p.w);
    return;
  }
  auto form = preCSRF(p);
  renderReset(p, form, 200, make([&](resetData& d) { d.PoW = p.s.proofOfWork().Challenge(); }));
}

void forgotPost(Page& p) {
  const auto& ctx = p.ctx();
  if (!canMail(p.s, ctx)) {
    p.s.hidden(p.w);
    return;
  }
  auto form = checkPreCSRF(p);
  if (!form) return;
  if (!powOK(p.s, p.r)) {
    renderReset(p, *form, 400,
                make([&](resetData& d) { d.PoW = p.s.proofOfWork().Challenge(); d.Error = "The browser check did not pass. Allow JavaScript for this page and try again."; }));
    return;
  }
  auto login = std::string(str::trimSpace(p.form("login")));
  auto& lim = p.s.limiter();
  // A login with a control character (a NUL would be cut off by the
  // database driver and reach another spelling of an account), not UTF-8 or
  // longer than any user name or address reaches no account.
  if (!login.empty() && auth::ValidLogin(login)) {
    const std::string ip = clientIP(p.r);
    // Every accepted request counts, on the address and on the login in the
    // case the database folds: at most as many links per address and per
    // login go out in the window as the limiter allows.
    if (lim.Reserve({"reset-ip:" + ip, "reset-u:" + auth::FoldLogin(login)})) {
      auto u = p.found("read user", [&] { return p.st().UserByLogin(ctx, login); });
      // The link is made and sent after the answer: the answer's time must
      // not tell whether the login exists (a mail takes the agent a while).
      if (u && u->IsActive && !u->Email.empty()) {
        const Server& s = p.s;
        p.s.background([&s, user = *u, ip](const Context& c) {
          try {
            sendPasswordLink(s, c, "reset", user);
          } catch (const std::exception& e) {
            s.logger().warn("password reset mail", {{"user", user.Username}, {"err", e}});
            return;
          }
          store::AuditEntry e;
          e.ActorID = e.EffectiveID = e.TargetID = user.ID;
          e.Action = "password.reset_sent";
          e.TargetType = "user";
          e.IP = ip;
          try {
            s.store().AddAudit(c, e);
          } catch (const std::exception& err) {
            s.logger().error("audit write failed", {{"action", e.Action}, {"err", err}});
          }
        });
      }
    }
  }
  // The same answer whatever happened: nothing tells whether the login exists.
  renderReset(p, *form, 200, make([&](resetData& d) { d.Sent = true; }));
}

// The user of a live link, or nothing (link or account gone or inactive).
std::optional<std::pair<store::User, std::string>> linkUser(Page& p, const std::string& token) {
  if (token.empty()) return std::nullopt;
  try {
    auto link = p.st().PasswordTokenUser(p.ctx(), sha256(token));
    auto u = p.st().UserByID(p.ctx(), link.UserID);
    if (!u.IsActive) return std::nullopt;
    return std::make_pair(u, link.Kind);
  } catch (const std::exception& e) {
    if (!is(e, store::ErrNotFound)) p.warn("read password link", e);
    return std::nullopt;
  }
}

void resetForm(Page& p) {
  auto token = p.r.url.query().get("t");
  auto form = preCSRF(p);
  auto found = linkUser(p, token);
  if (!found) {
    renderReset(p, form, 410, make([&](resetData& d) { d.Error = kLinkGone; }));
    return;
  }
  renderReset(p, form, 200,
              make([&](resetData& d) { d.Token = token; d.NeedCode = found->first.TOTPEnabled; d.Invite = found->second == "invite"; }));
}

void resetPost(Page& p) {
  const auto& ctx = p.ctx();
  auto form = checkPreCSRF(p);
  if (!form) return;
  auto token = p.r.postForm.get("t");
  auto found = linkUser(p, token);
  if (!found) {
    renderReset(p, *form, 410, make([&](resetData& d) { d.Error = kLinkGone; }));
    return;
  }
  // Named references rather than a structured binding: clang 14 cannot
  // capture a binding in the lambda below.
  const auto& u = found->first;
  const bool invite = found->second == "invite";
  // A refusal about one field is shown under it (field: its id).
  auto again = [&](const std::string& msg, const std::string& field = "") {
    p.noStore();
    p.csrf = *form;
    p.refuseField("reset", "Password", make([&](resetData& d) { d.Token = token; d.NeedCode = u.TOTPEnabled; d.Invite = invite; }),
                  field, msg);
  };
  auto pw = p.r.postForm.get("password");
  if (pw != p.r.postForm.get("password2")) {
    again("The two passwords are not the same.", "password2");
    return;
  }
  try {
    p.s.passwordPolicy(ctx, pw);
  } catch (const std::exception& e) {
    again(e.what(), "password");
    return;
  }
  auto& lim = p.s.limiter();
  if (u.TOTPEnabled) {
    // Counted before the check, so that parallel guesses cannot all be
    // checked; a right code takes its count back.
    auto attempt = lim.Reserve({"u:" + auth::FoldLogin(u.Username)});
    if (!attempt) {
      again("Too many wrong codes. Try again in a few minutes.");
      return;
    }
    if (checkSecondFactor(p.s, p.r, u.ID, p.r.postForm.get("code")).empty()) {
      again("That code is not right.", "code");
      return;
    }
    lim.Withdraw(*attempt);
  }
  std::string hash;
  try {
    p.releaseDB();
    hash = auth::HashPassword(pw);
  } catch (const std::exception& e) {
    p.log().error("hash password", {{"err", e}});
    again("Could not protect the password.");
    return;
  }
  // Spent first: of two posts of one link, only one gets past here.
  bool spent = p.bestEffort("spend password link", [&] { return p.st().UsePasswordToken(ctx, sha256(token)); }, false);
  if (!spent) {
    renderReset(p, *form, 410, make([&](resetData& d) { d.Error = kLinkGone; }));
    return;
  }
  try {
    p.st().ChangePassword(ctx, u.ID, hash);
  } catch (const std::exception& e) {
    p.log().error("set password", {{"err", e}});
    again("Could not save the password.");
    return;
  }
  p.bestEffort("sign out the user", [&] { p.st().DeleteUserSessions(ctx, u.ID); });
  p.s.auditAs(p.r, u.ID, invite ? "password.invite_used" : "password.reset", "user", u.ID);
  renderReset(p, *form, 200, make([&](resetData& d) { d.Done = true; }));
}

}  // namespace

// The default mailer: every message goes to the agent, which owns the
// sending. Ready asks the agent each time whether mail is installed.
class daemonMailer : public Mailer {
 public:
  explicit daemonMailer(const Server& s) : s_(s) {}
  // Asked on every sign-in page: with the caller's context, and no longer
  // than a few seconds, so a stuck agent cannot hold the page (an answer
  // that does not come in time counts as "not ready").
  bool Ready(const Context& ctx) override {
    if (s_.config().PanelDomain.empty() || !s_.hasAgent()) return false;
    try {
      return client::MailStatus(s_.requireAgent(), ctx.withTimeout(kReadyWait)).Installed;
    } catch (const std::exception& e) {
      s_.logger().warn("mail status", {{"err", e}});
      return false;
    }
  }
  void Send(const Context& ctx, const std::string& to, const std::string& subject, const std::string& body) override {
    client::MailSend(s_.requireAgent(), ctx, {.Domain = mailSenderDomain(s_, ctx), .To = to, .Subject = subject, .Body = body});
  }

 private:
  const Server& s_;
};

std::shared_ptr<Mailer> newDaemonMailer(const Server& s) { return std::make_shared<daemonMailer>(s); }

void useDaemonMailer(Server& s) { s.mail = newDaemonMailer(s); }

std::string mailSenderDomain(const Server& s, const Context& ctx) {
  const auto& cfg = s.config();
  auto base = baseDomain(cfg);
  if (base.empty()) return cfg.PanelDomain;
  try {
    for (const auto& d : s.store().AllMailDomains(ctx))
      if (d == base) return base;
  } catch (const std::exception& e) {
    s.logger().warn("list mail domains", {{"err", e}});
  }
  return cfg.PanelDomain;
}

std::string panelLink(const Server& s, const std::string& path, const http::Values& query) {
  const auto& cfg = s.config();
  int port = cfg.PanelPort == 0 ? 2006 : cfg.PanelPort;
  std::string link = "https://" + cfg.PanelDomain;
  if (port != 443) link += ":" + std::to_string(port);
  link += path;
  if (!query.empty()) link += "?" + query.encode();
  return link;
}

void sendPasswordLink(const Server& s, const Context& ctx, const std::string& kind, const store::User& u) {
  const auto& cfg = s.config();
  bool invite = kind == "invite";
  auto t = auth::NewToken();
  s.store().AddPasswordToken(ctx, u.ID, invite ? "invite" : "reset", t.hash,
                             s.now() + (invite ? std::chrono::hours(72) : std::chrono::hours(1)));
  http::Values q;
  q.set("t", t.text);
  auto link = panelLink(s, cfg.LoginPath + "/reset", q);
  const auto& domain = cfg.PanelDomain;
  std::string subject, body;
  if (invite) {
    subject = "Your account on " + domain;
    body = "An account was made for you on " + domain + ".\n\nUser name: " + u.Username +
           "\n\nSet your password with this link (it works once, within three days):\n" + link +
           "\n\nKeep this link private: whoever has it can set the password.\n";
  } else {
    subject = "Reset your password on " + domain;
    body = "Someone, hopefully you, asked to reset the password of " + u.Username + " on " + domain +
           ".\n\nSet a new password with this link (it works once, within an hour):\n" + link +
           "\n\nIf it was not you, ignore this e-mail: nothing changes.\n";
  }
  s.mail->Send(ctx, u.Email, subject, body);
}

void passwordRoutes(Routes& m) {
  const auto& L = m.server().config().LoginPath;
  m.open("GET " + L + "/forgot", forgotForm);
  m.open("POST " + L + "/forgot", forgotPost);
  m.open("GET " + L + "/reset", resetForm);
  m.open("POST " + L + "/reset", resetPost);
}

}  // namespace velqor::web
