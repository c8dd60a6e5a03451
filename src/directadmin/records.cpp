// The inventory and task records as JSON, the name rules and the check of a task.
#include <re2/re2.h>

#include "base/errors.h"
#include "base/strings.h"
#include "directadmin/directadmin.h"
#include "validate/validate.h"

namespace velqor::directadmin {

namespace {

using json = nlohmann::json;

// FullMatch anchors the pattern at both ends, so the patterns below carry no ^ or $, and a good
// name followed by a newline or blank fails.
bool full(std::string_view s, const RE2& re) { return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re); }

void omitEmpty(json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// A list as an array, [] when empty (nlohmann writes an empty vector as []).
template <class T>
json list(const std::vector<T>& v) {
  // Starting from an array keeps an empty list from becoming null. push_back converts through the
  // element's to_json, so a user's domains and their mailboxes nest by themselves.
  json a = json::array();
  for (const auto& x : v) a.push_back(x);
  return a;
}

}  // namespace

bool validUser(std::string_view s) {
  static const RE2 re("[a-z][a-z0-9_]{0,31}");
  return full(s, re);
}

bool validLocal(std::string_view s) {
  // The optional group lets one character pass, while a longer name must also end in a letter or
  // digit: 1 + 62 + 1 makes at most 64. "a" passes, "a." does not.
  static const RE2 re("[a-z0-9](?:[a-z0-9._+-]{0,62}[a-z0-9])?");
  return full(s, re);
}

bool validDatabase(std::string_view s) {
  static const RE2 re("[A-Za-z0-9_]{1,64}");
  return full(s, re);
}

bool validSourceFolder(std::string_view s) {
  static const RE2 re("/[A-Za-z0-9._/-]{1,512}");
  return full(s, re);
}

bool validDest(std::string_view s) {
  // The class allows dots, so "." and ".." match as segments here; Task::Check refuses them
  // itself.
  static const RE2 re("[A-Za-z0-9._+-]{1,128}(/[A-Za-z0-9._+-]{1,128}){0,5}");
  return full(s, re);
}

bool safeSource(std::string_view folder, std::string_view user) {
  // The slash after the user name matters: for "bob" the prefix is "/home/bob/", so
  // "/home/bobby/site" and the bare "/home/bob" both fail. The search for ".." also refuses a name
  // such as "a..b".
  return validSourceFolder(folder) && str::cleanPath(folder) == folder &&
         str::hasPrefix(folder, "/home/" + std::string(user) + "/") && folder.find("..") == std::string_view::npos;
}

bool validDomain(std::string_view name) {
  try {
    // A refusal arrives as a thrown Error and becomes false; an exception of another type still
    // reaches the caller.
    validate::Domain(name);
  } catch (const Error&) {
    return false;
  }
  return name.find('.') != std::string_view::npos;
}

void Task::Check() const {
  // Comes first because safeSource builds its folder prefix from this name.
  if (!validUser(User)) throw Error("user " + str::quote(User));
  auto destination = [&] {
    // The added slashes let one search find whole segments at either end: "../x" becomes "/../x/"
    // and "mail/.." becomes "/mail/../", both caught, while "a..b" passes.
    std::string wrapped = "/" + Dest + "/";
    if (!validDest(Dest) || wrapped.find("/../") != std::string::npos || wrapped.find("/./") != std::string::npos)
      throw Error("destination " + str::quote(Dest));
  };
  if (Kind == "mail") {
    // An empty Local means the account's own mailbox, which needs no domain.
    if (!Local.empty() && !(validLocal(Local) && validDomain(Domain)))
      throw Error("mailbox " + str::quote(Local) + "@" + str::quote(Domain));
    destination();
  } else if (Kind == "files") {
    if (!safeSource(Source, User)) throw Error("folder " + str::quote(Source));
    destination();
  } else if (Kind == "mysql") {
    if (!validDatabase(DB)) throw Error("database " + str::quote(DB));
  } else {
    throw Error("kind " + str::quote(Kind));
  }
}

Sizes Inventory::SourceSizes() const {
  // Databases belong to the inventory, not to a user, so they are summed apart. A user with 100
  // bytes of system mail and mailboxes of 20 and 30 adds 150 to Mail.
  Sizes s;
  for (const auto& u : Users) {
    s.Mail += u.SystemMail;
    for (const auto& d : u.Domains) {
      s.Web += d.WebBytes;
      for (const auto& m : d.Mailboxes) s.Mail += m.Bytes;
    }
  }
  for (const auto& db : Databases) s.DB += db.Bytes;
  return s;
}

void to_json(json& j, const Mailbox& r) {
  j = {{"local", r.Local}, {"hash", r.Hash}, {"quota_mb", r.QuotaMB}, {"bytes", r.Bytes}};
}

void to_json(json& j, const Forward& r) { j = {{"local", r.Local}, {"to", list(r.To)}}; }

void to_json(json& j, const Record& r) {
  j = {{"name", r.Name}, {"type", r.Type}, {"ttl", r.TTL}, {"content", r.Content}};
}

void to_json(json& j, const Domain& r) {
  // DBHints gets no key below and must stay out, as it holds credentials.
  j = json::object();
  j["name"] = r.Name;
  omitEmpty(j, "parent", r.Parent);
  j["root"] = r.Root;
  j["web_bytes"] = r.WebBytes;
  j["php"] = r.PHP;
  j["proxy_port"] = r.ProxyPort;
  j["mailboxes"] = list(r.Mailboxes);
  j["forwards"] = list(r.Forwards);
  j["records"] = list(r.Records);
}

void to_json(json& j, const User& r) {
  j = {{"name", r.Name},       {"email", r.Email},      {"creator", r.Creator},
       {"package", r.Package}, {"quota_mb", r.QuotaMB}, {"hash", r.Hash},
       {"domains", list(r.Domains)}, {"system_mail", r.SystemMail}};
}

void to_json(json& j, const DBUser& r) { j = {{"name", r.Name}, {"hash", r.Hash}, {"hosts", list(r.Hosts)}}; }

void to_json(json& j, const Database& r) {
  j = {{"name", r.Name}, {"owner", r.Owner}, {"bytes", r.Bytes}, {"users", list(r.Users)}};
  omitEmpty(j, "password", r.Password);
}

void to_json(json& j, const Inventory& r) {
  j = {{"users", list(r.Users)},
       {"databases", list(r.Databases)},
       {"addresses", list(r.Addresses)},
       {"warnings", list(r.Warnings)}};
  omitEmpty(j, "start_page", r.StartPage);
  omitEmpty(j, "start_page_of", r.StartPageOf);
}

void to_json(json& j, const Task& r) {
  j = json::object();
  j["kind"] = r.Kind;
  j["user"] = r.User;
  omitEmpty(j, "domain", r.Domain);
  omitEmpty(j, "local", r.Local);
  omitEmpty(j, "source", r.Source);
  omitEmpty(j, "db", r.DB);
  omitEmpty(j, "dest", r.Dest);
  j["total"] = r.Total;
}

void from_json(const json& j, Task& r) {
  if (!j.is_object()) throw Error("task: not an object");
  auto text = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if (!it->is_string()) throw Error(std::string("task: \"") + key + "\" is not a text");
    out = it->get<std::string>();
  };
  // Reset after the object check, so a reused Task keeps no old values; a wrong type further down
  // leaves it partly filled.
  r = Task{};
  text("kind", r.Kind);
  text("user", r.User);
  text("domain", r.Domain);
  text("local", r.Local);
  text("source", r.Source);
  text("db", r.DB);
  text("dest", r.Dest);
  if (auto it = j.find("total"); it != j.end() && !it->is_null()) {
    // Even 5.0 is refused, since the parser stores it as floating point.
    if (!it->is_number_integer()) throw Error("task: \"total\" is not a whole number");
    r.Total = it->get<int64_t>();
  }
}

}  // namespace velqor::directadmin
