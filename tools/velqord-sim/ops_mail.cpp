// The mail server the stand-in keeps: the whole configuration of the last
// "mail.sync" (state "mail"), a DKIM key per signed domain that stays the
// same from push to push ("dkim_keys"), the webmail sites ("webmail"), the
// certificates of the mail names ("mail_certs"), the reload count
// ("mail_reloads") and the greeting name ("mail_hostname", read back by
// mail.status).
#include <arpa/inet.h>

#include <chrono>
#include <ctime>
#include <random>
#include <regex>

#include "base/strings.h"
#include "sim.h"

namespace velqord_sim {

namespace {

using velqor::str::quote;

std::string text(const json& p, const char* key) {
  auto it = p.find(key);
  return it != p.end() && it->is_string() ? it->get<std::string>() : "";
}

void needMail(Sim& s) {
  if (!s.state["mail_installed"].get<bool>()) throw Refusal{503, "no mail system is installed"};
}

bool validHost(const std::string& h) {
  if (h.empty() || h.size() > 253 || h.back() == '.') return false;
  auto labels = velqor::str::split(h, ".");
  if (labels.size() < 2) return false;
  for (auto l : labels) {
    if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
    for (char c : l)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
  }
  return true;
}

std::string hostOf(const json& p, const char* key) {
  std::string h = velqor::str::toLower(text(p, key));
  if (h.empty()) throw Refusal{400, std::string("missing ") + key};
  if (!validHost(h)) throw Refusal{400, "invalid " + std::string(key) + " " + quote(h)};
  return h;
}

// A list of names, or null.
std::vector<std::string> names(const json& p, const char* key) {
  std::vector<std::string> out;
  auto it = p.find(key);
  if (it == p.end() || it->is_null()) return out;
  if (!it->is_array()) throw Refusal{400, std::string(key) + " must be a list or null"};
  for (const auto& n : *it) {
    if (!n.is_string() || !validHost(n.get<std::string>()))
      throw Refusal{400, "invalid domain in " + std::string(key)};
    out.push_back(n.get<std::string>());
  }
  return out;
}

void needList(const json& p, const char* key) {
  auto it = p.find(key);
  if (it == p.end() || !it->is_array()) throw Refusal{400, std::string(key) + " must be a list"};
  for (const auto& e : *it)
    if (!e.is_object()) throw Refusal{400, std::string(key) + " must be a list of objects"};
}

// A DKIM public key of the usual length; made once per domain.
std::string newKey(const std::string& domain) {
  static constexpr char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937_64 r(std::hash<std::string>{}(domain) ^ static_cast<unsigned long long>(std::time(nullptr)));
  std::string key = "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA";
  while (key.size() < 392) key += b64[r() % 64];
  return "v=DKIM1; k=rsa; p=" + key + "IDAQAB";
}

// A mailbox's hash is the panel's own bcrypt of cost 11, or a SHA-512 crypt
// or yescrypt hash kept from a server the mailbox was imported from, which
// the mail server reads as well.
void checkMailboxHash(const std::string& whose, const std::string& hash) {
  static const std::regex kept(
      R"(^(\$2b\$11\$[./A-Za-z0-9]{53}|\$6\$(rounds=[0-9]{4,9}\$)?[./A-Za-z0-9]{1,16}\$[./A-Za-z0-9]{86}|\$y\$[./A-Za-z0-9]{1,12}\$[./A-Za-z0-9]{1,86}\$[./A-Za-z0-9]{43})$)");
  if (!std::regex_match(hash, kept))
    throw Refusal{400, whose + ": the password hash is not bcrypt of cost 11, SHA-512 crypt or yescrypt"};
}

// Takes the whole configuration; answers the DKIM record of every mail
// domain (the panel's own sender domain is signed with a key of its own that
// is not published through the panel).
json mailSync(Sim& s, const json& p) {
  needMail(s);
  auto domains = names(p, "domains");
  names(p, "sign_only");
  needList(p, "accounts");
  needList(p, "aliases");
  needList(p, "lists");
  if (auto c = p.find("customers"); c == p.end() || !c->is_object())
    throw Refusal{400, "customers must be an object"};
  for (const auto& a : p["accounts"]) {
    if (text(a, "address").find('@') == std::string::npos)
      throw Refusal{400, "invalid account " + quote(text(a, "address"))};
    checkMailboxHash("mailbox " + text(a, "address"), text(a, "hash"));
  }

  s.state["mail"] = p;
  auto& keys = s.state["dkim_keys"];
  if (!keys.is_object()) keys = json::object();
  json dkim = json::array();
  for (const auto& d : domains) {
    std::string domain = velqor::str::toLower(d);
    if (!keys.contains(domain)) keys[domain] = newKey(domain);
    dkim.push_back({{"name", "default._domainkey." + domain}, {"value", keys[domain]}});
  }
  return {{"dkim", dkim}};
}

json webmailApply(Sim& s, const json& p) {
  auto it = p.find("sites");
  if (it == p.end() || !it->is_array()) throw Refusal{400, "sites must be a list"};
  for (const auto& site : *it) {
    if (!site.is_object() || !validHost(text(site, "domain"))) throw Refusal{400, "invalid webmail site"};
    auto ips = site.find("ips");
    if (ips == site.end() || !(ips->is_array() || ips->is_null()))
      throw Refusal{400, "ips of " + text(site, "domain") + " must be a list"};
    if (ips->is_array())
      for (const auto& ip : *ips) {
        unsigned char buf[16];
        std::string a = ip.is_string() ? ip.get<std::string>() : "";
        if (inet_pton(AF_INET, a.c_str(), buf) != 1 && inet_pton(AF_INET6, a.c_str(), buf) != 1)
          throw Refusal{400, "invalid address " + quote(a) + " for " + text(site, "domain")};
      }
  }
  s.state["webmail"] = *it;
  return nullptr;
}

// Issues the certificate of a domain's mail names, valid for 90 days.
json sslMailIssue(Sim& s, const json& p) {
  needMail(s);
  std::string domain = hostOf(p, "domain");
  std::time_t t = std::time(nullptr) + 90 * 24 * 3600;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char notAfter[32];
  std::strftime(notAfter, sizeof notAfter, "%Y-%m-%dT%H:%M:%SZ", &tm);
  auto& certs = s.state["mail_certs"];
  if (!certs.is_object()) certs = json::object();
  json names = json::array();
  for (const char* n : {"mail.", "imap.", "pop.", "smtp.", "webmail."}) names.push_back(n + domain);
  certs[domain] = {{"names", names}, {"issued", nowRFC3339()}, {"not_after", notAfter}};
  return {{"domain", domain}, {"names", names}, {"not_after", notAfter}};
}

json mailReload(Sim& s, const json&) {
  needMail(s);
  auto& n = s.state["mail_reloads"];
  n = n.is_number_integer() ? n.get<long long>() + 1 : 1;
  return nullptr;
}

json mailHostnameSet(Sim& s, const json& p) {
  needMail(s);
  s.state["mail_hostname"] = hostOf(p, "name");
  return nullptr;
}

}  // namespace

json mailState() {
  return {{"dkim_keys", json::object()}, {"webmail", nullptr}, {"mail_certs", json::object()}, {"mail_reloads", 0}};
}

const std::map<std::string, Handler>& mailOperations() {
  static const std::map<std::string, Handler> table = operationTable<Handler>({
      {"mail.hostname.set", mailHostnameSet}, {"mail.reload", mailReload}, {"mail.sync", mailSync},
      {"ssl.mail.issue", sslMailIssue},       {"webmail.apply", webmailApply},
  });
  return table;
}

}  // namespace velqord_sim
