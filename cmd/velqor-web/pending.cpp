// Subcommands whose parts are not built yet; each is replaced by its own file.
#include "cli.h"

#include "base/errors.h"

namespace velqor::cmd {

void createAdmin(const std::vector<std::string>& args, IO io) {
  FlagSet fs("create-admin");
  settings s;
  s.flags(fs);
  std::string username, email, passwordFile;
  fs.stringVar(&username, "username", "", "administrator user name");
  fs.stringVar(&email, "email", "", "administrator e-mail");
  fs.stringVar(&passwordFile, "password-file", "", "file holding the password (default: generate and print one)");
  parseFlags(fs, args, io);
  throw Error("create-admin: not built yet");
}

void reset2FA(const std::vector<std::string>& args, IO io) {
  FlagSet fs("reset-2fa");
  settings s;
  s.flags(fs);
  std::string username;
  fs.stringVar(&username, "username", "", "user name");
  parseFlags(fs, args, io);
  throw Error("reset-2fa: not built yet");
}

}  // namespace velqor::cmd
