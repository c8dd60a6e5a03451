// Password-link mails (invitations and resets), the forgotten-password form
// and the page where a link sets a new password. These pages are reached
// without a session; they carry the pre-sign-in form token instead.
#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "auth/auth.h"
#include "base/strings.h"
#include "client/ops.h"
#include "web/server.h"

namespace velqor::web {

namespace {

// Must equal the name in handlers_login.cpp, where preCSRF sets the cookie that checkPreCSRF reads
// here.
constexpr const char* kFormCookie = "velqor_csrf";
// Shown for every link that linkUser or the final spending step refuses, without saying which
// reason applied.
constexpr const char* kLinkGone = "This link has expired or was used already. Ask for a new one.";

std::string lower(std::string_view s) { return str::toLower(s); }

}  // namespace

// The default mailer: every message goes to the agent, which owns the
// sending. Ready asks the agent each time whether mail is installed.
class daemonMailer : public Mailer {
 public:
  explicit daemonMailer(const Server& s) : s_(s) {}
  // Asked with the caller's context: a stuck agent holds the sign-in page no
  // longer than the request may take.
  bool Ready(const Context& ctx) override {
    // Without a panel domain no link can be built, and without an agent nothing can be sent.
    if (s_.cfg.PanelDomain.empty() || !s_.dmn) return false;
    try {
      return client::MailStatus(*s_.dmn, ctx).Installed;
    } catch (const std::exception&) {
      // An agent that does not answer counts as having no mail.
      return false;
    }
  }
  void Send(const Context& ctx, const std::string& to, const std::string& subject, const std::string& body) override {
    // Throws where Ready just says no, so the caller learns that the message did not go out.
    if (!s_.dmn) throw Error("no agent");
    client::MailSend(*s_.dmn, ctx, {.Domain = s_.mailSenderDomain(ctx), .To = to, .Subject = subject, .Body = body});
  }

 private:
  // A reference, not a copy: the Server must outlive its mailer.
  const Server& s_;
};

std::shared_ptr<Mailer> Server::newDaemonMailer() const { return std::make_shared<daemonMailer>(*this); }

std::string Server::baseDomain() const {
  auto labels = str::split(cfg.PanelDomain, ".");
  // Cuts off the first label if at least two remain: "a.b.c" gives "b.c", while "b.c" gives an
  // empty string, because a single label is no usable domain.
  if (labels.size() < 3) return "";
  return str::join(std::vector<std::string>(labels.begin() + 1, labels.end()), ".");
}

// Prefers the base domain as sender, but only if it is among the mail domains in the store.
// Otherwise, and when the store cannot be read, the panel's own domain is used.
std::string Server::mailSenderDomain(const Context& ctx) const {
  auto base = baseDomain();
  if (base.empty()) return cfg.PanelDomain;
  try {
    for (const auto& d : st->AllMailDomains(ctx))
      if (d == base) return base;
  } catch (const std::exception&) {
  }
  return cfg.PanelDomain;
}

std::string Server::panelLink(const std::string& path, const http::Values& query) const {
  // Port 0 means not configured and becomes 2006. Port 443 is the default for https and is left
  // out of the link.
  int port = cfg.PanelPort == 0 ? 2006 : cfg.PanelPort;
  std::string link = "https://" + cfg.PanelDomain;
  if (port != 443) link += ":" + std::to_string(port);
  link += path;
  if (!query.empty()) link += "?" + query.encode();
  return link;
}

// Stores the token first and mails the link after, so a link that arrives is already valid. Errors
// from either step go to the caller. Any kind other than "invite" is handled as a reset.
void Server::sendPasswordLink(const Context& ctx, const std::string& kind, const store::User& u) const {
  bool invite = kind == "invite";
  auto t = auth::NewToken();
  // The store gets the hash, and the text goes out only in the mail. The lifetimes of 72 hours and
  // 1 hour are repeated in words in the messages below, so change them together.
  st->AddPasswordToken(ctx, u.ID, invite ? "invite" : "reset", t.hash,
                       now() + (invite ? std::chrono::hours(72) : std::chrono::hours(1)));
  http::Values q;
  q.set("t", t.text);
  auto link = panelLink(cfg.LoginPath + "/reset", q);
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
  mail->Send(ctx, u.Email, subject, body);
}

void Server::renderReset(http::ResponseWriter& w, http::Request& r, const std::string& form, int status,
                         nlohmann::json data) const {
  // The page can hold the link's token, and so can its address. These headers keep it out of
  // caches and out of the Referer sent to other pages, and must be set before the status is
  // written.
  w.header().set("Cache-Control", "no-store");
  w.header().set("Referrer-Policy", "no-referrer");
  if (status != 200) w.writeHeader(status);
  // Gives every key a default, so callers pass only what differs; update() then puts their values
  // over these.
  nlohmann::json d = {{"PoW", ""}, {"Sent", false}, {"Token", ""}, {"NeedCode", false},
                      {"Invite", false}, {"Done", false}, {"Error", ""}};
  d.update(data);
  view v;
  v.Title = "Password";
  v.Data = d;
  v.CSRF = form;
  render(w, r, "reset", std::move(v));
}

// An empty result means the error has been written and the caller must return. Otherwise it
// returns the form token, which the caller needs to render the form again.
std::optional<std::string> Server::checkPreCSRF(http::ResponseWriter& w, http::Request& r) const {
  try {
    r.parseForm();
  } catch (const std::exception&) {
    http::error(w, "bad request", 400);
    return std::nullopt;
  }
  auto c = r.cookie(kFormCookie);
  auto posted = r.postForm.get("_csrf");
  // The sizes must be equal before CRYPTO_memcmp may read both buffers.
  bool same = c && !c->value.empty() && posted.size() == c->value.size() &&
              CRYPTO_memcmp(posted.data(), c->value.data(), posted.size()) == 0;
  if (!same || !sameOrigin(r)) {
    http::error(w, "invalid or missing CSRF token; reload the page and try again", 403);
    return std::nullopt;
  }
  return c->value;
}

void Server::forgotForm(http::ResponseWriter& w, http::Request& r) const {
  // Without working mail there is no way to deliver a link, so the page is not offered.
  if (!canMail(r.context())) {
    hidden(w);
    return;
  }
  auto form = preCSRF(w, r);
  renderReset(w, r, form, 200, {{"PoW", pow->Challenge()}});
}

void Server::forgotPost(http::ResponseWriter& w, http::Request& r) {
  const auto& ctx = r.context();
  // Asked again on the post, since the state of the mail may have changed after the form was
  // shown.
  if (!canMail(ctx)) {
    hidden(w);
    return;
  }
  auto form = checkPreCSRF(w, r);
  if (!form) return;
  if (!powOK(r)) {
    renderReset(w, r, *form, 400,
                {{"PoW", pow->Challenge()},
                 {"Error", "The browser check did not pass. Allow JavaScript for this page and try again."}});
    return;
  }
  auto login = std::string(str::trimSpace(r.postFormValue("login")));
  if (!login.empty()) {
    // These prefixes differ from those of the sign-in, so asking for links does not use up sign-in
    // attempts.
    auto ipKey = "reset-ip:" + clientIP(r);
    auto userKey = "reset-u:" + lower(login);
    // A blocked request is not told so; it gets the same answer as the rest.
    if (!lim->Blocked(ipKey) && !lim->Blocked(userKey)) {
      // Every accepted request counts: at most as many links per address and
      // per login go out in the window as the limiter allows.
      lim->Fail(ipKey);
      // Counted before the lookup, so names that do not exist use up the allowance too.
      lim->Fail(userKey);
      std::optional<store::User> u;
      try {
        u = st->UserByLogin(ctx, login);
      } catch (const std::exception&) {
      }
      if (u && u->IsActive && !u->Email.empty()) {
        try {
          // The audit entry follows the sending, so it is written only when the mailer did not
          // throw. A failure goes to the log and not to the user.
          sendPasswordLink(ctx, "reset", *u);
          store::AuditEntry e;
          e.ActorID = e.EffectiveID = e.TargetID = u->ID;
          e.Action = "password.reset_sent";
          e.TargetType = "user";
          e.IP = clientIP(r);
          try {
            st->AddAudit(ctx.detached(), e);
          } catch (const std::exception&) {
          }
        } catch (const std::exception& e) {
          log->warn("password reset mail", {{"user", u->Username}, {"err", e}});
        }
      }
    }
  }
  // The same answer whatever happened: nothing tells whether the login exists.
  renderReset(w, r, *form, 200, {{"Sent", true}});
}

// The user of a live link, or nothing (link or account gone or inactive).
std::optional<std::pair<store::User, std::string>> Server::linkUser(const Context& ctx,
                                                                    const std::string& token) const {
  if (token.empty()) return std::nullopt;
  try {
    // This looks the link up without spending it, so opening the page, or a mail program fetching
    // it in advance, does not use it up.
    auto link = st->PasswordTokenUser(ctx, sha256(token));
    auto u = st->UserByID(ctx, link.UserID);
    if (!u.IsActive) return std::nullopt;
    // The kind goes along with the user because the page and the audit entry differ between
    // invitation and reset.
    return std::make_pair(u, link.Kind);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void Server::resetForm(http::ResponseWriter& w, http::Request& r) const {
  auto token = r.url.query().get("t");
  auto form = preCSRF(w, r);
  auto found = linkUser(r.context(), token);
  if (!found) {
    // 410 says the address was valid once and will not work again.
    renderReset(w, r, form, 410, {{"Error", kLinkGone}});
    return;
  }
  // The token goes into the page so that the form can post it back as "t", where resetPost checks
  // it anew.
  renderReset(w, r, form, 200,
              {{"Token", token}, {"NeedCode", found->first.TOTPEnabled}, {"Invite", found->second == "invite"}});
}

void Server::resetPost(http::ResponseWriter& w, http::Request& r) const {
  const auto& ctx = r.context();
  // The link is spent only after the passwords, the policy, the code and the hashing have passed,
  // so a mistake in any of them leaves it usable for another try.
  auto form = checkPreCSRF(w, r);
  if (!form) return;
  auto token = r.postForm.get("t");
  auto found = linkUser(ctx, token);
  if (!found) {
    renderReset(w, r, *form, 410, {{"Error", kLinkGone}});
    return;
  }
  // Named references rather than a structured binding: clang 14 cannot
  // capture a binding in the lambda below.
  const auto& u = found->first;
  const auto& kind = found->second;
  bool invite = kind == "invite";
  // Shows the form again with the token and the message. It captures by reference, so it must not
  // be kept beyond this handler.
  auto again = [&](const std::string& msg) {
    renderReset(w, r, *form, 422, {{"Token", token}, {"NeedCode", u.TOTPEnabled}, {"Invite", invite}, {"Error", msg}});
  };
  auto pw = r.postForm.get("password");
  if (pw != r.postForm.get("password2")) {
    again("The two passwords are not the same.");
    return;
  }
  try {
    passwordPolicy(ctx, pw);
  } catch (const std::exception& e) {
    again(e.what());
    return;
  }
  // With the factor on, access to the mailbox alone does not set a password. The limiter key is
  // the one used at sign-in, so wrong codes count in both places together.
  if (u.TOTPEnabled) {
    auto key = "u:" + lower(u.Username);
    if (lim->Blocked(key)) {
      again("Too many wrong codes. Try again in a few minutes.");
      return;
    }
    // Checked after the passwords because a right code is used up by the check; two entries that
    // differ should not cost a recovery code.
    if (checkSecondFactor(r, u.ID, r.postForm.get("code")).empty()) {
      lim->Fail(key);
      again("That code is not right.");
      return;
    }
  }
  std::string hash;
  try {
    // Hashed before the link is spent, so a failure here does not cost the user the link.
    hash = auth::HashPassword(pw);
  } catch (const std::exception&) {
    again("Could not protect the password.");
    return;
  }
  // Spent first: of two posts of one link, only one gets past here.
  bool spent = false;
  try {
    spent = st->UsePasswordToken(ctx, sha256(token));
  } catch (const std::exception&) {
  }
  // An exception leaves spent false, so the password is not changed unless the store confirmed
  // that the link was used.
  if (!spent) {
    renderReset(w, r, *form, 410, {{"Error", kLinkGone}});
    return;
  }
  try {
    st->SetPasswordHash(ctx, u.ID, hash);
  } catch (const std::exception&) {
    again("Could not save the password.");
    return;
  }
  try {
    // Whoever was signed in with the old password has to sign in again.
    st->DeleteUserSessions(ctx, u.ID);
  } catch (const std::exception&) {
  }
  store::AuditEntry e;
  // Nobody is signed in here, so the entry names the link's user as the one who acted.
  e.ActorID = e.EffectiveID = e.TargetID = u.ID;
  e.Action = invite ? "password.invite_used" : "password.reset";
  e.TargetType = "user";
  e.IP = clientIP(r);
  try {
    st->AddAudit(ctx.detached(), e);
  } catch (const std::exception&) {
  }
  // No session is created: the user signs in with the new password as usual.
  renderReset(w, r, *form, 200, {{"Done", true}});
}

}  // namespace velqor::web
