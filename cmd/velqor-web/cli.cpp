/*
 * Carries a command line from its first argument to an exit status. mainWith calls run, which
 * picks a subcommand; those with flags register the shared settings on a FlagSet, pass it through
 * parseFlags and then take the connection string from dsnValue. Failures travel up as exceptions:
 * ExitStatus brings its own status, while a std::exception is reduced to one line and gives 1. A
 * settings object holds usable values only after parseFlags has returned.
 */
#include "cli.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "base/errors.h"
#include "base/strings.h"
#include "store/base.h"

namespace velqor::cmd {

namespace {
// The system's error text in lower case ("no such file or directory").
std::string sysError(int e) {
  std::string t = std::strerror(e);
  // Only an ASCII capital is changed, so text that starts with another byte passes through as it
  // is.
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z') t[0] = static_cast<char>(t[0] - 'A' + 'a');
  return t;
}

// Driver messages can span lines; the operator gets exactly one.
// The error as one line. PostgreSQL's DETAIL lines are left out: they can
// quote the refused row ("Failing row contains (...)"), with a new
// account's password hash in it, or the values of a key.
std::string oneLine(std::string_view whole) {
  std::string kept;
  for (auto line : str::split(whole, "\n")) {
    // Trimmed for the test only, so an indented DETAIL line is dropped too while kept lines retain
    // their indentation until the breaks are folded below.
    if (str::hasPrefix(str::trimSpace(line), "DETAIL:")) continue;
    if (!kept.empty()) kept += '\n';
    kept.append(line);
  }
  std::string_view text = str::trimSpace(kept);
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    // A line break and all the white space after it become one space: "a\r\n\tb" gives "a b".
    // Spaces within a line stay as they are.
    if (text[i] == '\n' || text[i] == '\r') {
      while (i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\t' || text[i + 1] == '\n' || text[i + 1] == '\r')) i++;
      out.push_back(' ');
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}
}  // namespace

// fs is given the addresses of this object's fields, so the object must stay in place until the
// parse is over.
void settings::flags(FlagSet& fs) {
  fs.stringVar(&envFile, "env-file", "/etc/velqor/velqor.env", "file with VELQOR_DB_PASSWORD (KEY=VALUE lines)");
  fs.stringVar(&dsn, "db-dsn", "", "PostgreSQL connection string (default: built from the env file)");
  fs.stringVar(&masterKey, "master-key", "/etc/velqor/master.key", "encryption key file");
  fs.stringVar(&socket, "socket", "/run/velqor/agent.sock", "velqord socket");
  fs.stringVar(&listen, "listen", "127.0.0.1:2087", "address to listen on (put nginx with TLS in front)");
  fs.stringVar(&webIPv4, "web-ipv4", "", "IPv4 address sites are served on");
  fs.stringVar(&webIPv6, "web-ipv6", "", "IPv6 address sites are served on");
  fs.stringVar(&mailIPv4, "mail-ipv4", "", "IPv4 address of the mail server");
  fs.stringVar(&ns1, "ns1", "", "name server 1 host name");
  fs.stringVar(&ns2, "ns2", "", "name server 2 host name");
  fs.stringVar(&ns1IP, "ns1-ip", "", "name server 1 address");
  fs.stringVar(&ns2IP, "ns2-ip", "", "name server 2 address");
  fs.stringVar(&hostname, "hostname", "", "this server's host name (shown on the dashboard)");
  fs.stringVar(&cookieSecure, "cookie-secure", "auto", "auto, always or never");
  fs.stringVar(&loginPath, "login-path", "/login",
               "where the sign-in page lives; a secret such as /w7r4t0v5z6 hides the whole panel from visitors who "
               "are not signed in");
  fs.stringVar(&panelDomain, "panel-domain", "", "the panel's own domain; its certificate is renewed by the panel");
  fs.intVar(&panelPort, "panel-port", 2006, "the port the panel is reached on (for links in e-mails)");
  fs.stringVar(&dnsResolvers, "dns-resolvers", "1.1.1.1:53,8.8.8.8:53",
               "name servers (address:port, comma-separated, tried in order) the setup checklist asks for the public "
               "DNS");
  fs.stringVar(&mongoAddr, "mongo-addr", "127.0.0.1:27017",
               "the local MongoDB server the database browser connects to (host:port)");
}

// With -db-dsn set the env file is not opened, so it need not exist or be readable.
std::string settings::dsnValue() const {
  if (!dsn.empty()) return dsn;
  std::ifstream in(envFile, std::ios::binary);
  if (!in) throw Error("open " + envFile + ": " + sysError(errno));
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) throw Error("read " + envFile + ": " + sysError(errno));
  return dsnFromEnv(buf.str(), envFile);
}

std::string dsnFromEnv(std::string_view content, const std::string& envFile) {
  std::string password;
  for (auto raw : str::split(content, "\n")) {
    auto line = str::trimSpace(raw);
    auto eq = line.find('=');
    // The key must match exactly from the start of the trimmed line, so a commented line, "export
    // VELQOR_DB_PASSWORD=x" or a space before the equals sign is passed over.
    if (eq == std::string_view::npos || line.substr(0, eq) != "VELQOR_DB_PASSWORD") continue;
    // The split is at the first equals sign, so a password may contain more:
    // VELQOR_DB_PASSWORD=a=b gives a=b. The line was trimmed above, so a CR from a CRLF file does
    // not hide the closing quote.
    auto v = line.substr(eq + 1);
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    // No break here: a later line replaces an earlier one, and an empty last assignment ends in
    // the error below.
    password = std::string(v);
  }
  if (password.empty()) throw Error("VELQOR_DB_PASSWORD not found in " + envFile);
  // Characters such as @, / or : in a raw password would be read as parts of the URL, hence the
  // escaping. The host is the loopback address, so the connection without TLS stays on this
  // machine.
  return "postgres://velqor:" + str::percentEscapeStrict(password) + "@127.0.0.1:5432/velqor?sslmode=disable";
}

// Returns only when the parse succeeded, so callers can use their settings straight away without
// checking a result.
void parseFlags(FlagSet& fs, const std::vector<std::string>& args, IO io) {
  std::string err;
  switch (fs.parse(args, &err)) {
    case FlagSet::Result::Ok:
      return;
    case FlagSet::Result::Help:
      io.err << fs.usage();
      throw ExitStatus{0};
    case FlagSet::Result::Error:
      io.err << err << "\n" << fs.usage();
      throw ExitStatus{2};
  }
}

// Prints nothing on success; the exit status alone tells.
void migrate(const std::vector<std::string>& args, IO io) {
  FlagSet fs("migrate");
  settings s;
  s.flags(fs);
  parseFlags(fs, args, io);
  store::Migrate(Context::background(), s.dsnValue());
}

void run(const std::vector<std::string>& args, IO io) {
  if (args.empty() || (!args[0].empty() && args[0][0] == '-')) return serve(args, io);
  const std::string& name = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (name == "serve") return serve(rest, io);
  if (name == "migrate") return migrate(rest, io);
  if (name == "create-admin") return createAdmin(rest, io);
  if (name == "reset-2fa") return reset2FA(rest, io);
  // Answers without reading settings or the database; further arguments are ignored.
  if (name == "version") {
    io.out << kVersion << "\n";
    return;
  }
  throw Error("unknown command " + str::quote(name) + " (serve, migrate, create-admin, reset-2fa, version)");
}

// ExitStatus does not derive from std::exception, so it needs its own handler; without it a flag
// error would escape from here.
int mainWith(const std::vector<std::string>& args, IO io) {
  try {
    run(args, io);
    io.out.flush();
    return 0;
  } catch (const ExitStatus& e) {
    return e.code;
  } catch (const std::exception& e) {
    // Flushed before the error is written, so what the command had already printed comes out ahead
    // of it.
    io.out.flush();
    io.err << "velqor-web: " << oneLine(e.what()) << "\n";
    io.err.flush();
    return 1;
  }
}

}  // namespace velqor::cmd
