// The sign-in area: the sign-in and password-link pages with what they share
// (the pre-sign-in form token, the browser check, the second factor), and
// the panel's mail of password links that other areas send.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "http/http.h"
#include "store/users.h"

namespace velqor::web {

class Page;
class Routes;
class Server;
class Mailer;

// The sign-in pages and sign-out (handlers_login.cpp), and the password-link
// pages (handlers_password.cpp), all but sign-out under the sign-in path.
void signinRoutes(Routes& m);
void passwordRoutes(Routes& m);

inline constexpr const char* kBadForm = "invalid or missing CSRF token; reload the page and try again";

// The form token of pages reached without a session, kept in a cookie (made
// when missing).
std::string preCSRF(Page& p);
// Parses the form and checks its token against the cookie and the origin;
// answers 400 or 403 itself and returns nothing then.
std::optional<std::string> checkPreCSRF(Page& p);
// The answer to a form whose token or origin does not match: the error page
// with kBadForm, 403.
void refuseForm(Page& p);

// --- sign-in
// The browser check (proof of work) of the posted form; a failure is logged
// as a failed sign-in.
bool powOK(const Server& s, http::Request& r);
void signInFailed(const Server& s, http::Request& r, const std::string& login);
// The method that accepted the code ("totp" or "recovery"), or "" when none did.
std::string checkSecondFactor(const Server& s, http::Request& r, const std::string& userID, const std::string& code);
// Mail can be sent now: the panel domain is set and the mailer is ready.
bool canMail(const Server& s, const Context& ctx);

// --- password-link mails
std::shared_ptr<Mailer> newDaemonMailer(const Server& s);  // the agent-backed default of Server::mail
// Sets Server::mail to that default (as the server is built).
void useDaemonMailer(Server& s);
// The domain panel mail is sent from: the base domain when it is a mail
// domain of the server, else the panel domain.
std::string mailSenderDomain(const Server& s, const Context& ctx);
std::string panelLink(const Server& s, const std::string& path, const http::Values& query);
// Makes and stores a link ("invite" or "reset") and mails it; any failure is thrown.
void sendPasswordLink(const Server& s, const Context& ctx, const std::string& kind, const store::User& u);

}  // namespace velqor::web
