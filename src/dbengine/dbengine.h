// The rules for customer databases that do not depend on an engine's server:
// database and database-user names, and the engine table.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace velqor::dbengine {

extern const Sentinel ErrInvalidRequest;  // "invalid database request"

// The engines by id ("postgresql", "mysql", "mongodb") with their default
// ports. Built before main runs and only read afterwards.
extern const std::map<std::string, int, std::less<>> enginePorts;
// The default port of an engine; 0 for an id outside the table.
int EnginePort(std::string_view engine);

// 2 to 31 characters: a lower-case ASCII letter, then lower-case letters,
// digits and '_'; never a name the database servers use themselves. Neither
// trims nor lower-cases. Throws an error wrapping ErrInvalidRequest.
void CheckName(std::string_view name);

}  // namespace velqor::dbengine
