// The FTP and SFTP servers the stand-in keeps: the login list of the last
// "ftp.sync" (state "ftp"; ftp.reload lives with the jobs), and the mail
// held per mailbox that "mail.usage" reports ("mail_usage": address →
// {bytes, messages}; a mailbox not listed holds nothing).
#include <regex>
#include <set>
#include <utility>

#include "base/strings.h"
#include "sim.h"

namespace velqord_sim {

namespace {

using velqor::str::quote;

std::string text(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

void needFTP(Sim& s) {
  if (!s.state["ftp_installed"].get<bool>()) throw Refusal{503, "no FTP server is installed"};
}

bool validDir(const std::string& d) {
  if (d.empty()) return true;
  if (d.size() > 255 || d.front() == '/' || d.find_first_of(std::string(":\r\n\\\0", 5)) != std::string::npos)
    return false;
  for (auto seg : velqor::str::split(d, "/"))
    if (seg.empty() || seg == "." || seg == "..") return false;
  return true;
}

// The whole login list; refused when a login, owner, hash or directory does
// not read, when a login comes twice, or when the list is not in the order
// the servers' files are written in (owner, then login).
json ftpSync(Sim& s, const json& p) {
  needFTP(s);
  auto a = p.find("accounts");
  if (a == p.end() || !a->is_array()) throw Refusal{400, "accounts must be a list"};
  static const std::regex login(R"(^[a-z][a-z0-9_]{2,31}$)");
  std::set<std::string> seen;
  std::pair<std::string, std::string> last;
  for (const auto& e : *a) {
    if (!e.is_object()) throw Refusal{400, "accounts must be a list of objects"};
    for (auto key : {"login", "owner", "parent", "hash", "dir"})
      if (!e.contains(key) || !e[key].is_string()) throw Refusal{400, std::string("account without ") + key};
    auto l = text(e, "login");
    if (!std::regex_match(l, login)) throw Refusal{400, "invalid login " + quote(l)};
    checkName("owner", text(e, "owner"));
    if (!text(e, "parent").empty()) checkName("parent", text(e, "parent"));
    checkPanelHash("login " + l, text(e, "hash"));
    if (!validDir(text(e, "dir"))) throw Refusal{400, "login " + l + ": invalid directory " + quote(text(e, "dir"))};
    if (!seen.insert(l).second) throw Refusal{400, "login " + l + " listed twice"};
    std::pair<std::string, std::string> key{text(e, "owner"), l};
    if (key < last) throw Refusal{400, "accounts are not ordered by owner and login"};
    last = key;
  }
  s.state["ftp"] = *a;
  return nullptr;
}

// The mail stored in each listed mailbox, in the order asked.
json mailUsage(Sim& s, const json& p) {
  if (!s.state["mail_installed"].get<bool>()) throw Refusal{503, "no mail system is installed"};
  auto a = p.find("accounts");
  if (a == p.end() || !a->is_array()) throw Refusal{400, "accounts must be a list"};
  const auto& held = s.state["mail_usage"];
  json out = json::array();
  for (const auto& e : *a) {
    auto address = text(e, "address");
    if (address.find('@') == std::string::npos) throw Refusal{400, "invalid account " + quote(address)};
    if (!text(e, "hash").empty()) throw Refusal{400, "mail.usage takes no hashes"};
    int64_t bytes = 0, messages = 0;
    if (held.is_object() && held.contains(address)) {
      bytes = held[address].value("bytes", int64_t{0});
      messages = held[address].value("messages", int64_t{0});
    }
    out.push_back({{"address", address}, {"bytes", bytes}, {"messages", messages}});
  }
  return {{"usage", out}};
}

}  // namespace

json ftpState() { return {{"ftp", nullptr}, {"mail_usage", json::object()}}; }

const std::map<std::string, Handler>& ftpOperations() {
  static const std::map<std::string, Handler> t = operationTable<Handler>({
      {"ftp.sync", ftpSync},
      {"mail.usage", mailUsage},
  });
  return t;
}

}  // namespace velqord_sim
