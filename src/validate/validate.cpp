#include "validate/validate.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <string>

#include "base/strings.h"

namespace velqor::validate {

const Sentinel ErrInvalidUsername{"invalid username"};
const Sentinel ErrInvalidName{"invalid name"};
const Sentinel ErrInvalidDomain{"invalid domain"};

namespace {

// Names of system accounts, services and the folders of a home directory: a
// panel user by one of these names would collide with the host.
constexpr std::array<std::string_view, 37> reservedNames = {
    "root",    "daemon",  "bin",     "sys",     "sync",        "games",   "man",    "lp",
    "mail",    "news",    "uucp",    "proxy",   "www-data",    "backup",  "list",   "irc",
    "nobody",  "postgres", "mysql",  "mongodb", "nginx",       "pdns",    "postfix", "dovecot",
    "vmail",   "docker",  "sshd",    "admin",   "velqor",      "velqord", "public_html",
    "domains", "logs",    "tmp",     "data",    "apps",        "backups",
};

// Built once; RE2 objects are safe for concurrent matching.
const RE2& userPattern() {
  static const RE2 re("[a-z][a-z0-9_-]{1,31}");
  return re;
}
const RE2& slugPattern() {
  static const RE2 re("[a-z0-9][a-z0-9_-]{0,62}");
  return re;
}
const RE2& labelPattern() {
  static const RE2 re("[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?");
  return re;
}

// FullMatch anchors at both ends, so a trailing line break never passes.
bool whole(const RE2& re, std::string_view s) { return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re); }

}  // namespace

void Username(std::string_view name) {
  if (!whole(userPattern(), name)) throw Error(ErrInvalidUsername, str::quote(name));
  if (std::find(reservedNames.begin(), reservedNames.end(), name) != reservedNames.end())
    throw Error(ErrInvalidUsername, str::quote(name) + " is reserved");
}

void Slug(std::string_view name) {
  if (!whole(slugPattern(), name)) throw Error(ErrInvalidName, str::quote(name));
}

void Domain(std::string_view name) {
  if (name.empty() || name.size() > 253) throw Error(ErrInvalidDomain, "length");
  auto labels = str::split(name, ".");
  if (labels.size() < 2) throw Error(ErrInvalidDomain, str::quote(name) + " needs at least two labels");
  for (auto label : labels)
    if (!whole(labelPattern(), label)) throw Error(ErrInvalidDomain, str::quote(name));
  auto last = labels.back();
  if (last.find_first_not_of("0123456789") == std::string_view::npos)
    throw Error(ErrInvalidDomain, str::quote(name) + " looks like an IP address");
}

}  // namespace velqor::validate
