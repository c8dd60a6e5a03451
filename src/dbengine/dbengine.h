// The rules for customer databases that do not depend on an engine's server:
// database and database-user names, given passwords, the networks that may
// reach a database from outside, the engine table with each engine's dump
// format, and the records of the remote-access push. Every function is pure.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace velqor::dbengine {

extern const Sentinel ErrInvalidRequest;  // "invalid database request"

// The engines by id ("postgresql", "mysql", "mongodb") with their default
// ports. Built before main runs and only read afterwards.
extern const std::map<std::string, int, std::less<>> enginePorts;
// The default port of an engine; 0 for an id outside the table.
int EnginePort(std::string_view engine);

// The engines that can be opened to remote networks, in the order the
// remote-access push walks them.
extern const std::vector<std::string> remoteCapableEngines;
bool RemoteCapable(std::string_view engine);

// 2 to 31 characters: a lower-case ASCII letter, then lower-case letters,
// digits and '_'; never a name the database servers use themselves. Neither
// trims nor lower-cases. Throws an error wrapping ErrInvalidRequest.
void CheckName(std::string_view name);

// A password handed in from outside (an imported database's): 16 to 64
// ASCII letters and digits. Generated passwords never pass through here.
void CheckPassword(std::string_view password);

// A network that may reach a database: the address with its host bits
// cleared and the prefix length.
struct Prefix {
  std::array<uint8_t, 16> addr{};  // IPv4 in the first 4 bytes
  bool v4 = false;
  int bits = 0;
  // "203.0.113.0/24", "2001:db8:5::/48" (IPv6 in its compressed lower-case form).
  std::string String() const;
};

// The network a customer typed: an address (a full-length network) or an
// address with a prefix length; the host bits are cleared. Loopback,
// unspecified, multicast and link-local networks, IPv4 written in IPv6 form
// and networks wider than a /16 (IPv4) or /48 (IPv6) are refused with an
// error wrapping ErrInvalidRequest that quotes the trimmed text.
Prefix CheckRemoteCIDR(std::string_view text);

// The content type and file extension of an engine's dump.
std::pair<std::string, std::string> DumpFormat(std::string_view engine);

// The records of the remote-access push.
struct RemoteUser {
  std::string Name;       // "name": an extra user of the database
  bool ReadOnly = false;  // "read_only"
};
struct RemoteRule {
  std::string Name;                // "name": the database
  std::vector<std::string> CIDRs;  // "cidrs": [] when there are none, never null
  std::vector<RemoteUser> Users;   // "users": left out when empty
};
struct RemoteEngine {
  bool Enabled = false;           // "enabled"
  std::vector<RemoteRule> Rules;  // "rules": one per database of the engine; null when none
};
void to_json(nlohmann::json& j, const RemoteUser& u);
void to_json(nlohmann::json& j, const RemoteRule& r);
void to_json(nlohmann::json& j, const RemoteEngine& e);

}  // namespace velqor::dbengine
