// Form checks for names that become names on the host: Linux user names,
// app and container names (unit and container names) and domain names
// (virtual hosts, DNS zones, mail domains). They check the form only;
// callers trim and lower-case input first where they want to.
//
// Each function returns normally for an acceptable name and otherwise throws
// a velqor::Error wrapping its sentinel, so callers can test the kind with
// velqor::is(). The error texts are shown to users by some pages.
#pragma once

#include <string_view>

#include "base/errors.h"

namespace velqor::validate {

extern const Sentinel ErrInvalidUsername;  // "invalid username"
extern const Sentinel ErrInvalidName;      // "invalid name"
extern const Sentinel ErrInvalidDomain;    // "invalid domain"

// 2 to 32 characters: a lower-case ASCII letter, then lower-case letters,
// digits, "_" and "-"; never one of the names the system itself uses.
void Username(std::string_view name);

// An app or container name: 1 to 63 lower-case letters, digits, "_" and "-",
// beginning with a letter or digit.
void Slug(std::string_view name);

// A domain name of at least two labels, at most 253 bytes, each label 1 to 63
// lower-case letters, digits and "-" (not at either end), the last label not
// made of digits only.
void Domain(std::string_view name);

// Whether text is one e-mail address in the syntax of Internet messages: an
// address ("local@domain") or a display name followed by the address in
// angle brackets ("Ann Lee <ann@example.test>"). The local part is a dot-atom
// or a quoted string, the domain a dot-atom or an address literal ("[...]").
bool Email(std::string_view text);

}  // namespace velqor::validate
