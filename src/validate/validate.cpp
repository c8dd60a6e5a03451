/*
 * Matches whole names against fixed patterns and takes e-mail addresses apart by hand. Username,
 * Slug and Domain return nothing and refuse a name by throwing an Error built on one of the
 * sentinels, while Email answers with a bool. The checks never alter their input and share no
 * state but the compiled patterns, so they can run in any order.
 */
#include "validate/validate.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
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
  // The optional group lets a single character pass and makes a longer label end in a letter or
  // digit: 1 + 61 + 1 gives the limit of 63, and "a-" fails.
  static const RE2 re("[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?");
  return re;
}

// FullMatch anchors at both ends, so a trailing line break never passes.
bool whole(const RE2& re, std::string_view s) { return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re); }

}  // namespace

void Username(std::string_view name) {
  if (!whole(userPattern(), name)) throw Error(ErrInvalidUsername, str::quote(name));
  // The pattern has already refused capitals, so an exact comparison with the lower-case list is
  // enough.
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

namespace velqor::validate {

namespace {

// Takes an unsigned char because std::isalnum is undefined for negative values, which a plain char
// above 0x7f can be.
bool atext(unsigned char c) {
  if (std::isalnum(c) || c >= 0x80) return true;  // letters of other scripts are allowed
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A dot-atom: atoms of atext joined by single dots.
bool dotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  char prev = 0;
  for (char c : s) {
    if (c == '.') {
      if (prev == '.') return false;
    } else if (!atext(static_cast<unsigned char>(c))) {
      return false;
    }
    prev = c;
  }
  return true;
}

bool quoted(std::string_view s) {
  // The size test keeps a lone quote from serving as both the opening and the closing one.
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  for (size_t i = 1; i + 1 < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      // Steps over the escaped character, unless that is the closing quote: in "a\" with its
      // quotes (size 4) the backslash is at 2, i becomes 3, and 3 + 1 >= 4 refuses it.
      if (++i + 1 >= s.size()) return false;
      continue;
    }
    if (c == '"' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool addrSpec(std::string_view s) {
  // Splitting at the last "@" keeps a quoted local part such as "a@b" in one piece.
  auto at = s.rfind('@');
  if (at == std::string_view::npos) return false;
  auto local = s.substr(0, at), domain = s.substr(at + 1);
  if (!dotAtom(local) && !quoted(local)) return false;
  if (domain.size() >= 2 && domain.front() == '[' && domain.back() == ']') {
    for (char c : domain.substr(1, domain.size() - 2))
      if (c == '[' || c == ']' || c == '\\' || static_cast<unsigned char>(c) <= 0x20) return false;
    return true;
  }
  // One atom is enough here, so "ann@localhost" passes although Domain would refuse "localhost".
  return dotAtom(domain);
}

std::string_view trimWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A display name: words (atoms or quoted strings) separated by blanks.
bool phrase(std::string_view s) {
  s = trimWS(s);
  if (s.empty()) return true;
  if (s.front() == '"') return quoted(s);
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!(atext(u) || c == ' ' || c == '\t' || c == '.')) return false;
  }
  return true;
}

}  // namespace

bool Email(std::string_view text) {
  text = trimWS(text);
  // Checked over the whole text first, because quoted() skips an escaped character without looking
  // at it.
  for (char c : text)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  if (!text.empty() && text.back() == '>') {
    auto open = text.rfind('<');
    if (open == std::string_view::npos) return false;
    return phrase(text.substr(0, open)) && addrSpec(text.substr(open + 1, text.size() - open - 2));
  }
  return addrSpec(text);
}

}  // namespace velqor::validate
