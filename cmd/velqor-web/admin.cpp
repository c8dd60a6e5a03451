// Operator subcommands run at the server's console without the HTTP server:
// create an administrator, and reset a user's second factor.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "auth/auth.h"
#include "base/errors.h"
#include "base/strings.h"
#include "cli.h"
#include "store/store.h"

namespace velqor::cmd {

namespace {

// Reads in binary mode, so the bytes come back as stored, line ends included; createAdmin strips
// those itself.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // The error text is taken first, since later calls may overwrite errno.
    std::string e = std::strerror(errno);
    if (!e.empty()) e[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(e[0])));
    throw Error("open " + path + ": " + e);
  }
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) throw Error("read " + path + ": read error");
  return buf.str();
}

}  // namespace

// Nothing touches the database until the flags are parsed and both names are present. The password
// file is read only after the migration, so a bad file still leaves the schema up to date, but no
// account.
void createAdmin(const std::vector<std::string>& args, IO io) {
  FlagSet fs("create-admin");
  settings s;
  s.flags(fs);
  std::string username, email, passwordFile;
  fs.stringVar(&username, "username", "", "administrator user name");
  fs.stringVar(&email, "email", "", "administrator e-mail");
  fs.stringVar(&passwordFile, "password-file", "", "file holding the password (default: generate and print one)");
  parseFlags(fs, args, io);
  if (username.empty() || email.empty()) throw Error("--username and --email are required");

  const auto ctx = Context::background();
  const auto dsn = s.dsnValue();
  // Migrating first lets the command run against a database that has no tables yet.
  store::Migrate(ctx, dsn);
  auto st = store::New(store::Connect(ctx, dsn, 2));

  std::string password;
  const bool generated = passwordFile.empty();
  if (generated) {
    password = auth::GeneratePasswordString(20);
  } else {
    // Editors usually end a file with a line break, which is not part of the password: "abc\r\n"
    // becomes "abc". Spaces at either end stay.
    password = readFile(passwordFile);
    while (!password.empty() && (password.back() == '\r' || password.back() == '\n')) password.pop_back();
    auth::PasswordPolicyMin(password, 12);
  }

  store::User u;
  // Stored in lower case: "Alice" is saved as "alice".
  u.Username = str::toLower(username);
  u.Email = email;
  u.PasswordHash = auth::HashPassword(password);
  u.Role = "admin";
  u.IsActive = true;
  auto id = st->CreateUser(ctx, u);

  io.out << "Administrator created: " << username << " (id " << id << ")\n";
  // Reached only once CreateUser has returned, so a password is never shown for an account that
  // was not made.
  if (generated) io.out << "Password (shown once): " << password << "\n";
}

// Unlike createAdmin this does not migrate; it expects an existing schema.
void reset2FA(const std::vector<std::string>& args, IO io) {
  FlagSet fs("reset-2fa");
  settings s;
  s.flags(fs);
  std::string username;
  fs.stringVar(&username, "username", "", "user name");
  parseFlags(fs, args, io);
  if (username.empty()) throw Error("--username is required");

  const auto ctx = Context::background();
  auto st = store::New(store::Connect(ctx, s.dsnValue(), 2));

  store::User u;
  try {
    u = st->UserByLogin(ctx, username);
  } catch (const std::exception&) {
    throw Error::wrapCurrent("user " + str::quote(username));
  }
  st->DisableTOTP(ctx, u.ID);
  st->DeleteUserSessions(ctx, u.ID);
  store::AuditEntry e;
  // The console has no signed-in user, so the account itself stands as actor, effective user and
  // target.
  e.ActorID = e.EffectiveID = e.TargetID = u.ID;
  e.Action = "2fa.reset_cli";
  e.TargetType = "user";
  // The reset is already done here, so a failed audit entry does not turn it into an error.
  try {
    st->AddAudit(ctx, e);
  } catch (const std::exception&) {
  }
  io.out << "Two-factor sign-in was reset for " << u.Username
         << "; they were signed out everywhere. If the panel requires it (Settings), they must set it up again at "
            "the next sign-in.\n";
}

}  // namespace velqor::cmd
