// The stand-in agent: shared state and the table of JSON operations.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "table.h"

namespace velqord_sim {

using json = nlohmann::json;

// An operation's refusal: answered as {"ok":false,"error":message} with status.
struct Refusal {
  int status;
  std::string message;
};

struct MongoStore;  // mongo_server.cpp

struct Sim {
  std::filesystem::path root;  // scratch folder; every file the streams touch lives below it
  std::string version;
  // The DirectAdmin source the import operations play (ops_import.cpp):
  // tests/fixtures/import-source unless -import-source says otherwise.
  std::filesystem::path importSource;

  std::mutex mu;  // guards everything below; operations run under it
  json state;     // tunable answers and what operations keep (GET/POST /v1/sim/state)
  std::shared_ptr<MongoStore> mongo;  // the documents of the MongoDB stand-in, when it runs
};

// The state a fresh stand-in starts with (and returns to on /v1/sim/reset).
json defaultState();

// One JSON operation: payload in, result out; throws Refusal.
using Handler = json (*)(Sim& sim, const json& payload);
// Every operation; the first call throws std::runtime_error when a name is
// listed twice (table.h).
const std::map<std::string, Handler>& operations();
// Each area's operations and the state keys they keep, merged into the two above.
json sitesState();
const std::map<std::string, Handler>& sitesOperations();
json appsState();
const std::map<std::string, Handler>& appsOperations();
json dnsState();  // ops_dns.cpp
const std::map<std::string, Handler>& dnsOperations();
json mailState();  // ops_mail.cpp
const std::map<std::string, Handler>& mailOperations();
json ftpState();  // ops_ftp.cpp: ftp.sync, mail.usage
const std::map<std::string, Handler>& ftpOperations();
json jobsState();  // ops_jobs.cpp
const std::map<std::string, Handler>& jobsOperations();
json ipsState();  // ops_ips.cpp
const std::map<std::string, Handler>& ipsOperations();
json usersState();  // ops_users.cpp
const std::map<std::string, Handler>& usersOperations();
json databasesState();  // ops_databases.cpp: db.password, db.drop, db.user.*, db.remote.sync, db.engine.*
const std::map<std::string, Handler>& databasesOperations();
json filesState();  // ops_files.cpp: the file manager, confined to each home
const std::map<std::string, Handler>& filesOperations();
json backupsState();  // ops_backups.cpp
const std::map<std::string, Handler>& backupsOperations();
json portsState();  // ops_ports.cpp: ports, services and update runs
const std::map<std::string, Handler>& portsOperations();
json importState();  // ops_import.cpp: a DirectAdmin source from a fixture folder, and its copies
const std::map<std::string, Handler>& importOperations();
json shellState();  // ops_shell.cpp: shell.account and the terminal stream
const std::map<std::string, Handler>& shellOperations();
// The terminal stream on the connected socket after its 101 head: frames
// in both directions over a shell under a pseudo-terminal; pending holds the
// bytes already read after the request. note gets every frame received.
void runShell(Sim& s, int sock, std::string pending, const std::string& login,
              const std::function<void(const json&)>& note);
// The stand-in's name server (dns_server.cpp): its state keys, and the start
// of its UDP listener on a loopback address ("127.0.0.1:0" picks a port);
// returns the address it listens on.
json dnsServerState();
std::string startDNS(Sim& s, const std::string& addr);
// The stand-in's MongoDB server (mongo_server.cpp): a TCP listener on a
// loopback address ("127.0.0.1:0" picks a port) that authenticates the
// users of the MongoDB databases in the state and keeps their documents;
// returns the address it listens on. mongoForget drops a database's
// documents, mongoReset all of them (under sim.mu).
std::string startMongo(Sim& s, const std::string& addr);
void mongoForget(Sim& s, const std::string& database);
void mongoReset(Sim& s);

// Bytes under a folder (files only; symbolic links not followed).
long long treeSize(const std::filesystem::path& dir);
// Checks a user or owner name used as a folder name; throws Refusal 400.
void checkName(const std::string& what, const std::string& name);
// The mail and FTP servers read a password hash only as the panel makes it:
// bcrypt of cost 11 ("$2b$11$" and 53 characters). Throws Refusal 400
// naming whose hash it is ("mailbox a@b.test", "login x_web").
void checkPanelHash(const std::string& whose, const std::string& hash);
// A text member the operation needs: a non-empty string, else Refusal 400
// "missing <key>".
std::string need(const json& p, const char* key);

std::string nowRFC3339();

}  // namespace velqord_sim
