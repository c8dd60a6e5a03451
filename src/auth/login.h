// The text a sign-in form receives as a login (a user name or an e-mail
// address): what is accepted before anything is looked up or kept, and the
// one spelling the limiter counts under.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velqor::auth {

// No user name or e-mail address is longer (an address has at most 64
// bytes before the @ and 255 after it).
inline constexpr size_t kMaxLoginBytes = 320;

// True for text that can be a login: valid UTF-8 of at most kMaxLoginBytes,
// without control characters (C0, DEL, C1). Anything else names no account
// and is refused before it is looked up, counted or logged; a NUL in
// particular would be cut off by the database driver, so that "alice\0x"
// would reach alice under a spelling of its own.
bool ValidLogin(std::string_view login);

// True when text holds no control character (C0, DEL or C1) and is valid
// UTF-8: the rule for every name a form stores.
bool PlainText(std::string_view text);

// A login that ValidLogin refuses, made fit to be logged and audited: cut
// to kMaxLoginBytes, every control character and every byte that is not
// UTF-8 replaced by '?'.
std::string PrintableLogin(std::string_view login);

// The login as the database compares it: every character mapped to its
// Unicode lower case (the C.UTF-8 tables that case-insensitive text columns
// use), so that each spelling that reaches an account ("ADMIN", "adm\u0130n",
// "J\u00d6RG@EXAMPLE.ORG") gives the same limiter key. Bytes that are not
// valid UTF-8 are kept as they are.
std::string FoldLogin(std::string_view login);

}  // namespace velqor::auth
