// The rules of mail addresses and stored mailbox hashes, and the package's
// one error value.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace re2 {
class RE2;
}

namespace velqor::mail {

// "invalid mail request".
extern const Sentinel ErrInvalid;

// ErrInvalid with a detail: "invalid mail request: <detail>".
Error bad(std::string_view detail);

// 1 to 64 characters: lower-case letters, digits, ".", "_", "+" and "-",
// first and last a letter or digit.
const re2::RE2& LocalPartPattern();
// A bcrypt hash of cost 04 to 14.
const re2::RE2& HashPattern();

// A whole mail address: lower case, one valid local part without "..",
// and a valid domain after the first "@". Throws bad("%q is not a valid address").
void CheckAddress(std::string_view address);

}  // namespace velqor::mail
