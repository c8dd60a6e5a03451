// What the panel and the agent exchange while accounts move over from a
// DirectAdmin server: the source's inventory (the reply of "import.scan") and
// the copy tasks (sent in "import.copy"), with the check of a task and the
// name rules both sides rely on. The agent's side of a task (running it
// against the source and the owner's home) is copy.h.
//
// Every record travels as JSON with the keys written beside its fields;
// lists as arrays ([] when empty), counts as numbers. to_json writes the
// keys exactly as the agent reads them ("left out when empty" where a field
// says so). The panel reads the inventory with the client's strict decoder
// (client/ops/import.h); the agent reads tasks with from_json below.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"

namespace velqor::directadmin {

// The agent's side of running a task (copy.h).
class Reader;
class Remote;
struct Progress;
// Loads a stream of SQL into the local database of that name; throws on failure.
using SQLLoader = std::function<void(const Context& ctx, const std::string& db, Reader& sql)>;

struct Mailbox {
  std::string Local{};  // "local": the local part
  std::string Hash{};   // "hash": its password hash as the source stores it
  int64_t QuotaMB = 0;  // "quota_mb": 0 = none
  int64_t Bytes = 0;    // "bytes": size of its mail
};

struct Forward {
  std::string Local{};            // "local"
  std::vector<std::string> To{};  // "to": addresses or bare account names
};

struct Record {
  std::string Name{};     // "name": relative to the domain, "@" for the apex
  std::string Type{};     // "type": upper case
  int64_t TTL = 0;        // "ttl": seconds
  std::string Content{};  // "content"
};

// A database credential found in a site's configuration by the scan; never sent.
struct Password {
  std::string DB{};
  std::string User{};
  std::string Password{};
};

struct Domain {
  std::string Name{};               // "name"
  std::string Parent{};             // "parent", left out when empty: the domain of a subdomain
  std::string Root{};               // "root": the absolute folder of its web files on the source
  int64_t WebBytes = 0;             // "web_bytes"
  bool PHP = false;                 // "php": the site has PHP files
  int ProxyPort = 0;                // "proxy_port": the local port of an application; 0 = none
  std::vector<Mailbox> Mailboxes{};  // "mailboxes"
  std::vector<Forward> Forwards{};  // "forwards"
  std::vector<Record> Records{};    // "records"
  std::vector<Password> DBHints{};  // never sent
};

struct User {
  std::string Name{};              // "name"
  std::string Email{};             // "email"
  std::string Creator{};           // "creator": the source reseller or administrator that made it
  std::string Package{};           // "package": "" when none
  int64_t QuotaMB = 0;             // "quota_mb": 0 = no limit
  std::string Hash{};              // "hash": "" when none
  std::vector<Domain> Domains{};   // "domains": domains and subdomains
  int64_t SystemMail = 0;          // "system_mail": bytes in the account's own mailbox
};

struct DBUser {
  std::string Name{};                // "name"
  std::string Hash{};                // "hash": "*" and 40 upper-case hexadecimal digits
  std::vector<std::string> Hosts{};  // "hosts": where the source lets it connect from
};

struct Database {
  std::string Name{};            // "name"
  std::string Owner{};           // "owner": the source user that owns it
  int64_t Bytes = 0;             // "bytes"
  std::vector<DBUser> Users{};   // "users"
  std::string Password{};        // "password", left out when empty: what its site uses
};

// The source's bytes of mail, web files and databases.
struct Sizes {
  int64_t Mail = 0;
  int64_t Web = 0;
  int64_t DB = 0;
};

struct Inventory {
  std::vector<User> Users{};              // "users": in the source's order
  std::vector<Database> Databases{};      // "databases"
  std::vector<std::string> Addresses{};   // "addresses": the source server's IP addresses
  std::vector<std::string> Warnings{};    // "warnings"
  std::string StartPage{};                // "start_page", left out when empty
  std::string StartPageOf{};              // "start_page_of", left out when empty

  // mail: every user's SystemMail and every mailbox's Bytes; web: every
  // domain's WebBytes; db: every database's Bytes.
  Sizes SourceSizes() const;
};

// One copy task.
struct Task {
  std::string Kind{};    // "kind": "mail", "files" or "mysql"
  std::string User{};    // "user": the source account (for "mysql" the owner's user name)
  std::string Domain{};  // "domain", left out when empty: "mail": the mailbox's domain
  std::string Local{};   // "local", left out when empty: "mail": the local part; empty: the account's own mailbox
  std::string Source{};  // "source", left out when empty: "files": the absolute folder on the source
  std::string DB{};      // "db", left out when empty: "mysql": the database, the same name on both servers
  std::string Dest{};    // "dest", left out when empty: "mail", "files": relative to the owner's home here
  int64_t Total = 0;     // "total": the expected bytes, for the progress display

  // Throws velqor::Error naming the first offending value ("user \"x\"",
  // "mailbox \"a\"@\"b\"", "folder \"/x\"", "database \"x\"", "kind \"x\"",
  // "destination \"x\"").
  void Check() const;

  // Checks and performs the task (copy.h): "mysql" streams the source's dump
  // into load; "mail" and "files" stream a tar of the source folder into
  // Dest below home, the owner's home folder on this server, which must
  // belong to a uid of 1000 or more. Throws the first failure.
  void Run(const Context& ctx, Remote& remote, const std::string& home, const SQLLoader& load, Progress& p) const;
};

void to_json(nlohmann::json& j, const Mailbox& r);
void to_json(nlohmann::json& j, const Forward& r);
void to_json(nlohmann::json& j, const Record& r);
void to_json(nlohmann::json& j, const Domain& r);
void to_json(nlohmann::json& j, const User& r);
void to_json(nlohmann::json& j, const DBUser& r);
void to_json(nlohmann::json& j, const Database& r);
void to_json(nlohmann::json& j, const Inventory& r);
void to_json(nlohmann::json& j, const Task& r);
// The agent's reading of a task: missing keys and null stay empty; a value of
// the wrong type is velqor::Error ("task: \"key\" is not a text").
void from_json(const nlohmann::json& j, Task& r);

// The name rules (whole-text matches).
bool validUser(std::string_view s);         // ^[a-z][a-z0-9_]{0,31}$
bool validLocal(std::string_view s);        // ^[a-z0-9](?:[a-z0-9._+-]{0,62}[a-z0-9])?$
bool validDatabase(std::string_view s);     // ^[A-Za-z0-9_]{1,64}$
bool validSourceFolder(std::string_view s);  // ^/[A-Za-z0-9._/-]{1,512}$
bool validDest(std::string_view s);         // ^[A-Za-z0-9._+-]{1,128}(/[A-Za-z0-9._+-]{1,128}){0,5}$

// The folder matches the source-folder rule, is in cleaned form, lies below
// "/home/" + user + "/" and holds no "..".
bool safeSource(std::string_view folder, std::string_view user);
// The panel's domain rule accepts it and it holds a dot.
bool validDomain(std::string_view name);

}  // namespace velqor::directadmin
