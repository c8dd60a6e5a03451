#include "dbengine/dbengine.h"

#include <re2/re2.h>

#include <array>
#include <string>

#include "base/strings.h"

namespace velqor::dbengine {

const Sentinel ErrInvalidRequest{"invalid database request"};

const std::map<std::string, int, std::less<>> enginePorts = {
    {"postgresql", 5432},
    {"mysql", 3306},
    {"mongodb", 27017},
};

int EnginePort(std::string_view engine) {
  auto it = enginePorts.find(engine);
  return it == enginePorts.end() ? 0 : it->second;
}

namespace {

constexpr std::array<std::string_view, 17> kReserved = {
    "postgres", "template0", "template1", "root",   "mysql",   "mariadb", "information_schema", "performance_schema",
    "sys",      "velqor",    "pdns",      "admin",  "public",  "default", "test",               "local",
    "config"};

[[noreturn]] void bad(const std::string& detail) { throw Error(ErrInvalidRequest, detail); }

}  // namespace

void CheckName(std::string_view name) {
  static const RE2 pattern("^[a-z][a-z0-9_]{1,30}$");
  if (!RE2::FullMatch(re2::StringPiece(name.data(), name.size()), pattern))
    bad("name must be 2-31 characters: lower-case letters, digits and '_', starting with a letter");
  for (auto r : kReserved)
    if (name == r) bad(str::quote(name) + " is reserved");
}

}  // namespace velqor::dbengine
