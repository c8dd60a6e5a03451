// Typed agent operations: for every JSON operation of the agent one request
// struct, one reply struct and one function that sends the one and decodes
// the other. Pages and jobs call these functions; nothing outside the
// operation headers writes an operation's name or its keys.
//
// One header per subsystem under client/ops/ (mail, ftp, dns, sites, apps,
// system, shell, ips, stats, users, databases, backups, files, ports,
// import) declares the records and
// functions; its .cpp file holds their JSON conversions and bodies, so a
// page includes only the subsystem it talks to and a change to one
// operation rebuilds only that subsystem's users. This header gathers them
// all, for the client's tests and the list of every operation; pages and
// jobs include the subsystem headers they need.
//
// Adding an operation: its name in the header's k<Subsystem>Operations (the
// check that the stand-in answers every operation reads those lists), the
// records and the function in the header, their bodies in the .cpp file:
//
//   // client/ops/users.h
//   // quota.set: the disk limit of one account (0: none).
//   struct QuotaSetRequest {
//     std::string Username{};  // "username"
//     int64_t LimitMB = 0;     // "limit_mb"
//   };
//   void to_json(nlohmann::json& j, const QuotaSetRequest& r);
//   using QuotaSetReply = NoResult;  // or a struct with its from_json, below
//   QuotaSetReply QuotaSet(Daemon& d, const Context& ctx, const QuotaSetRequest& req);
//
//   // client/ops/users.cpp
//   void to_json(nlohmann::json& j, const QuotaSetRequest& r) {
//     j = {{"username", r.Username}, {"limit_mb", r.LimitMB}};
//   }
//   QuotaSetReply QuotaSet(Daemon& d, const Context& ctx, const QuotaSetRequest& req) {
//     return call<QuotaSetReply>(d, ctx, "quota.set", req);
//   }
//
//   struct QuotaStatusReply {
//     bool Enabled = false;  // "enabled"
//   };
//   void from_json(const nlohmann::json& j, QuotaStatusReply& r) { Fields{j}("enabled", r.Enabled); }
//
// An operation without payload takes `NoPayload` (sent as {}); one whose
// reply the panel does not use answers `NoResult` (the reply is not read).
// Field names are the record's names; the comment after a field gives its key.
// Every field has an initializer ({} or = 0), so a caller names only the
// fields it sets: QuotaSet(agent, ctx, {.Username = name, .LimitMB = mb}).
// How requests are written and replies read: client/ops/decode.h.
#pragma once

#include <string_view>
#include <vector>

#include "client/ops/apps.h"
#include "client/ops/backups.h"
#include "client/ops/databases.h"
#include "client/ops/dns.h"
#include "client/ops/files.h"
#include "client/ops/ftp.h"
#include "client/ops/import.h"
#include "client/ops/ips.h"
#include "client/ops/mail.h"
#include "client/ops/ports.h"
#include "client/ops/shell.h"
#include "client/ops/sites.h"
#include "client/ops/stats.h"
#include "client/ops/system.h"
#include "client/ops/users.h"

namespace velqor::client {

// Every operation the client declares, subsystem by subsystem.
std::vector<std::string_view> operationNames();

}  // namespace velqor::client
