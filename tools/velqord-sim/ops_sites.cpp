// The stand-in's web server side: virtual hosts of sites, certificates, the
// panel's aliases on customer domains and the reloads that pick them up.
//
// State it keeps (see defaultState):
//   sites          domain -> the last site.apply payload accepted for it
//   certs          domain -> {issuer, names, not_before, not_after, method}
//   panel_domain   the panel's own name; it starts with a self-signed
//                  certificate whose issuer is that name
//   panel_domains  the last panel.domains.apply accepted: {port, domains, count}
//   nginx_reloads  how many nginx.reload calls were accepted
//   acme_unreachable  names whose http-01 challenge fails (ssl.issue refuses)
//
// As the web server would, site.apply refuses TLS (ssl true) for a domain
// without a certificate (409): tests of re-applies of HTTPS sites issue one
// first (ssl.issue) or put one into certs. Tests may rewrite any of the state
// through sim.state, for example a certificate's not_after to make it due.
#include <arpa/inet.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <optional>
#include <regex>

#include "base/strings.h"
#include "sim.h"

namespace velqord_sim {

namespace fs = std::filesystem;

namespace {

constexpr long long kDay = 86400;

std::string rfc3339(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char b[32];
  std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return b;
}

// Seconds since the epoch of an RFC 3339 time in UTC; nullopt when it does
// not read.
std::optional<std::time_t> parseTime(const json& v) {
  if (!v.is_string()) return std::nullopt;
  std::tm tm{};
  const std::string s = v.get<std::string>();
  const char* end = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!end) return std::nullopt;
  std::string rest(end);
  if (!rest.empty() && rest[0] == '.') rest.erase(0, rest.find_first_not_of("0123456789", 1));
  if (rest != "Z") return std::nullopt;
  return timegm(&tm);
}

std::string str(const json& p, const char* key) {
  auto it = p.find(key);
  return it != p.end() && it->is_string() ? it->get<std::string>() : "";
}

bool flag(const json& p, const char* key) {
  auto it = p.find(key);
  if (it == p.end() || it->is_null()) return false;
  if (!it->is_boolean()) throw Refusal{400, std::string("invalid ") + key + ": a boolean is expected"};
  return it->get<bool>();
}

// A host name as the web server takes it: lower-case labels of letters,
// digits and inner hyphens, at least two of them.
bool hostName(const std::string& s) {
  static const std::regex re(R"(^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$)");
  return !s.empty() && s.size() <= 253 && std::regex_match(s, re);
}

std::string needHost(const json& p, const char* key) {
  auto it = p.find(key);
  if (it == p.end() || !it->is_string() || it->get<std::string>().empty())
    throw Refusal{400, std::string("missing ") + key};
  auto name = it->get<std::string>();
  if (!hostName(name)) throw Refusal{400, "invalid " + std::string(key) + " " + name};
  return name;
}

// A list of texts; null and absent read as empty.
std::vector<std::string> texts(const json& p, const char* key) {
  std::vector<std::string> out;
  auto it = p.find(key);
  if (it == p.end() || it->is_null()) return out;
  if (!it->is_array()) throw Refusal{400, std::string(key) + " must be a list"};
  for (const auto& v : *it) {
    if (!v.is_string()) throw Refusal{400, std::string(key) + " must be a list of texts"};
    out.push_back(v.get<std::string>());
  }
  return out;
}

// The panel's own name gets its temporary self-signed certificate the first
// time the stand-in sees that name, as the installer leaves it.
void panelCert(Sim& s) {
  auto& st = s.state;
  std::string panel = st.value("panel_domain", "");
  if (panel.empty() || st.value("panel_cert_for", "") == panel) return;
  st["panel_cert_for"] = panel;
  std::time_t now = std::time(nullptr);
  st["certs"][panel] = {{"issuer", panel},
                        {"names", {panel}},
                        {"not_before", rfc3339(now)},
                        {"not_after", rfc3339(now + 3650 * kDay)},
                        {"method", "self-signed"}};
}

json sslInfo(Sim& s, const json& p) {
  panelCert(s);
  auto domain = needHost(p, "domain");
  const auto& certs = s.state["certs"];
  auto it = certs.find(domain);
  if (it == certs.end()) {
    // What a zero certificate looks like on the wire.
    return {{"present", false},
            {"days_left", 0},
            {"needs_renewal", false},
            {"info",
             {{"issuer", ""},
              {"names", nullptr},
              {"not_before", "0001-01-01T00:00:00Z"},
              {"not_after", "0001-01-01T00:00:00Z"}}}};
  }
  const json& c = *it;
  auto notAfter = parseTime(c.value("not_after", json()));
  long long left = notAfter ? (static_cast<long long>(*notAfter) - std::time(nullptr)) / kDay : 0;
  return {{"present", true},
          {"days_left", left},
          {"needs_renewal", left < 30},
          {"info",
           {{"issuer", c.value("issuer", "")},
            {"names", c.value("names", json::array())},
            {"not_before", c.value("not_before", "")},
            {"not_after", c.value("not_after", "")}}}};
}

json sslIssue(Sim& s, const json& p) {
  panelCert(s);
  auto domain = needHost(p, "domain");
  auto method = str(p, "method");
  if (method != "http-01") throw Refusal{400, "unsupported challenge method " + velqor::str::quote(method)};
  auto names = texts(p, "names");
  if (names.empty()) names.push_back(domain);
  if (std::find(names.begin(), names.end(), domain) == names.end()) names.insert(names.begin(), domain);
  for (const auto& n : names)
    if (!hostName(n)) throw Refusal{400, "invalid name " + n};
  for (const auto& n : names)
    for (const auto& bad : s.state["acme_unreachable"])
      if (bad == n)
        throw Refusal{502, "acme: http-01 challenge for " + n + " failed: connection refused"};
  std::time_t now = std::time(nullptr);
  json cert{{"issuer", "Let's Encrypt R11"},
            {"names", names},
            {"not_before", rfc3339(now)},
            {"not_after", rfc3339(now + 90 * kDay)},
            {"method", method}};
  s.state["certs"][domain] = cert;
  return {{"domain", domain},
          {"names", names},
          {"not_before", cert["not_before"]},
          {"not_after", cert["not_after"]},
          {"cert_path", "/etc/velqor/certs/" + domain + "/fullchain.pem"},
          {"key_path", "/etc/velqor/certs/" + domain + "/privkey.pem"}};
}

// Removing what is not there is not an error: the files are gone either way.
json sslRemove(Sim& s, const json& p) {
  panelCert(s);
  auto domain = needHost(p, "domain");
  bool removed = s.state["certs"].erase(domain) > 0;
  return {{"removed", removed}};
}

bool ipAddress(const std::string& a) {
  unsigned char buf[16];
  return inet_pton(AF_INET, a.c_str(), buf) == 1 || inet_pton(AF_INET6, a.c_str(), buf) == 1;
}

// A document root inside the owner's home: relative, without . or ..
// elements and without empty ones.
bool homePath(const std::string& d) {
  if (d.empty() || d.size() > 1024 || d.front() == '/' || d.back() == '/' || d.find('\0') != std::string::npos)
    return false;
  std::size_t start = 0;
  while (start <= d.size()) {
    auto end = d.find('/', start);
    if (end == std::string::npos) end = d.size();
    auto part = d.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// The page a new site's folder starts with when the panel sends none.
std::string defaultPage(const std::string& domain) {
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + domain +
         "</title></head>\n<body><h1>" + domain + "</h1><p>This site is ready for its files.</p></body></html>\n";
}

json siteApply(Sim& s, const json& p) {
  auto user = str(p, "username");
  checkName("username", user);
  if (auto parent = str(p, "parent"); !parent.empty()) checkName("parent", parent);
  auto domain = needHost(p, "domain");
  auto docroot = str(p, "docroot");
  if (!homePath(docroot)) throw Refusal{400, "invalid docroot " + velqor::str::quote(docroot)};
  auto kind = str(p, "kind");
  if (kind != "static" && kind != "php" && kind != "proxy") throw Refusal{400, "invalid kind " + velqor::str::quote(kind)};
  bool ssl = flag(p, "ssl");
  flag(p, "www");
  flag(p, "force_https");
  flag(p, "suspended");
  for (const auto& ip : texts(p, "listen_ips"))
    if (!ipAddress(ip)) throw Refusal{400, "invalid listen address " + velqor::str::quote(ip)};
  if (kind == "proxy") {
    auto host = str(p, "proxy_host");
    auto port = p.value("proxy_port", json());
    if (host.empty()) throw Refusal{400, "missing proxy_host"};
    if (!port.is_number_integer() || port.get<long long>() < 1 || port.get<long long>() > 65535)
      throw Refusal{400, "invalid proxy_port"};
  }
  if (kind == "php") {
    static const std::regex version(R"(^[0-9]+\.[0-9]+$)");
    auto v = str(p, "php_version");
    if (!std::regex_match(v, version)) throw Refusal{400, "invalid php_version " + velqor::str::quote(v)};
  }
  if (p.contains("index") && !p["index"].is_string()) throw Refusal{400, "invalid index: a text is expected"};
  panelCert(s);
  if (ssl && !s.state["certs"].contains(domain))
    throw Refusal{409, "no certificate for " + domain + ": request one before turning on TLS"};

  // Only a folder without a page of its own gets the start page.
  if (kind != "proxy") {
    auto dir = s.root / "home" / user / docroot;
    fs::create_directories(dir);
    auto index = dir / "index.html";
    std::error_code ec;
    if (!fs::exists(index, ec)) {
      std::ofstream out(index, std::ios::binary | std::ios::trunc);
      auto page = str(p, "index");
      out << (page.empty() ? defaultPage(domain) : page);
      if (!out.flush()) throw Refusal{507, "cannot write " + docroot + "/index.html"};
    }
  }
  json site = p;
  site["applied_at"] = nowRFC3339();
  s.state["sites"][domain] = site;
  return nullptr;
}

// The virtual host goes; the owner's files stay.
json siteRemove(Sim& s, const json& p) {
  auto domain = needHost(p, "domain");
  bool removed = s.state["sites"].erase(domain) > 0;
  return {{"removed", removed}};
}

// An account's PHP pool for an installed version; kept per user and version.
json phpApply(Sim& s, const json& p) {
  auto user = str(p, "username");
  checkName("username", user);
  if (auto parent = str(p, "parent"); !parent.empty()) checkName("parent", parent);
  auto version = str(p, "version");
  const auto& installed = s.state["php_versions"];
  if (std::find(installed.begin(), installed.end(), json(version)) == installed.end())
    throw Refusal{400, "PHP " + velqor::str::quote(version) + " is not installed"};
  s.state["php_pools"][user + "/" + version] = {{"username", user}, {"version", version}, {"applied_at", nowRFC3339()}};
  return nullptr;
}

json ftpStatus(Sim& s, const json&) { return {{"installed", s.state["ftp_installed"]}}; }

// The whole list of panel.<domain> names the front server answers on the
// panel's port; each push replaces the last.
json panelDomainsApply(Sim& s, const json& p) {
  auto port = p.value("port", json());
  if (!port.is_number_integer() || port.get<long long>() < 1 || port.get<long long>() > 65535)
    throw Refusal{400, "invalid port"};
  auto domains = texts(p, "domains");
  for (const auto& d : domains)
    if (!hostName(d)) throw Refusal{400, "invalid domain " + d};
  long long count = 0;
  if (const auto& last = s.state["panel_domains"]; last.is_object()) count = last.value("count", 0LL);
  s.state["panel_domains"] = {{"port", port}, {"domains", domains}, {"count", count + 1}, {"at", nowRFC3339()}};
  return nullptr;
}

json nginxReload(Sim& s, const json&) {
  s.state["nginx_reloads"] = s.state.value("nginx_reloads", 0LL) + 1;
  return nullptr;
}

}  // namespace

json sitesState() {
  Sim fresh;
  fresh.state = {
      {"panel_domain", "panel.example.test"},
      {"sites", json::object()},
      {"certs", json::object()},
      {"panel_domains", nullptr},
      {"nginx_reloads", 0},
      {"acme_unreachable", json::array()},
      {"php_pools", json::object()},
  };
  panelCert(fresh);
  return fresh.state;
}

const std::map<std::string, Handler>& sitesOperations() {
  static const std::map<std::string, Handler> table = operationTable<Handler>({
      {"ftp.status", ftpStatus},
      {"nginx.reload", nginxReload},
      {"panel.domains.apply", panelDomainsApply},
      {"php.apply", phpApply},
      {"site.apply", siteApply},
      {"site.remove", siteRemove},
      {"ssl.info", sslInfo},
      {"ssl.issue", sslIssue},
      {"ssl.remove", sslRemove},
  });
  return table;
}

}  // namespace velqord_sim
