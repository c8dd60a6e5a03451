// The process entry: subcommand selection, the shared settings and their
// flags, the connection string, and the exit status of every outcome.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags.h"

namespace velqor::cmd {

inline constexpr const char* kVersion = "v0.1.12";

// The command-line settings every subcommand but version reads.
struct settings {
  std::string envFile, masterKey, socket, dsn, listen;
  std::string webIPv4, webIPv6, mailIPv4;
  std::string ns1, ns2, ns1IP, ns2IP;
  std::string hostname, cookieSecure, panelDomain;
  int panelPort = 0;
  std::string loginPath;
  std::string dnsResolvers;
  std::string mongoAddr;

  // Sets the defaults and registers the 17 shared flags on fs.
  void flags(FlagSet& fs);
  // The PostgreSQL connection string: -db-dsn, or built from the env file.
  std::string dsnValue() const;
};

// The connection string from the text of an env file: the last
// VELQOR_DB_PASSWORD=... line (surrounding double quotes dropped); envFile
// only names the file in the error when there is none.
std::string dsnFromEnv(std::string_view content, const std::string& envFile);

// The process's streams; tests pass string streams.
struct IO {
  std::ostream& out;
  std::ostream& err;
};

// Thrown to end the process with a status and no further message (flag
// errors: 2; -h: 0). The flag parser has already written what it had to say.
struct ExitStatus {
  int code;
};

// Parses fs over args; on -h prints the usage and throws ExitStatus{0}, on a
// flag error prints the error and the usage and throws ExitStatus{2}.
void parseFlags(FlagSet& fs, const std::vector<std::string>& args, IO io);

// Selects and runs the subcommand; throws the subcommand's error.
void run(const std::vector<std::string>& args, IO io);

// run() with the mapping to an exit status: errors print one line
// "velqor-web: TEXT" on io.err and give 1.
int mainWith(const std::vector<std::string>& args, IO io);

// Subcommands: each takes the arguments after its name.
void serve(const std::vector<std::string>& args, IO io);
void migrate(const std::vector<std::string>& args, IO io);
void createAdmin(const std::vector<std::string>& args, IO io);
void reset2FA(const std::vector<std::string>& args, IO io);

}  // namespace velqor::cmd
