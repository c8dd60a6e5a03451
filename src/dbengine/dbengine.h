// The rules for customer databases that do not depend on an engine's server:
// database and database-user names.
#pragma once

#include <string_view>

#include "base/errors.h"

namespace velqor::dbengine {

extern const Sentinel ErrInvalidRequest;  // "invalid database request"

// 2 to 31 characters: a lower-case ASCII letter, then lower-case letters,
// digits and '_'; never a name the database servers use themselves. Neither
// trims nor lower-cases. Throws an error wrapping ErrInvalidRequest.
void CheckName(std::string_view name);

}  // namespace velqor::dbengine
