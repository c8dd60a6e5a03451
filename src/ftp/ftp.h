// FTP and SFTP logins as the agent takes them, the forms of their fields, and
// the package's one error value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/errors.h"

namespace re2 {
class RE2;
}

namespace velqor::ftp {

// "invalid ftp request".
extern const Sentinel ErrInvalid;

// ErrInvalid with a detail: "invalid ftp request: <detail>".
Error bad(std::string_view detail);

// A login: a lower-case letter, then 2 to 31 lower-case letters, digits and "_".
const re2::RE2& LoginPattern();
// A bcrypt hash of cost 04 to 14.
const re2::RE2& HashPattern();

// A directory relative to a home: empty (the whole home), or at most 255
// bytes of segments without "", "." or "..", not starting with "/", and
// without ":", line breaks, NUL or backslash. Throws bad("directory %q").
void CheckDir(std::string_view dir);

// One login as the agent configures it ("ftp.sync" sends every login).
struct Account {
  std::string Login;
  std::string Owner;
  std::string Parent;  // the owner's reseller, "" when none
  std::string Hash;    // bcrypt
  std::string Dir;     // relative to the owner's home, "" for the whole home
};
// Keys "login", "owner", "parent", "hash", "dir", in this order (the order
// the agent's readers take them in), every one always sent.
void to_json(nlohmann::ordered_json& j, const Account& a);

}  // namespace velqor::ftp
