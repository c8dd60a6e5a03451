// The panel's configuration: what serve's flags give the one Server.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace velqor::web {

using Time = std::chrono::system_clock::time_point;
using Duration = std::chrono::system_clock::duration;

// The panel's settings; New fills the defaults.
struct Config {
  Duration SessionTTL{};         // 12 h when zero
  std::string CookieSecure;      // "auto" when empty; "always", "never"
  std::string Hostname;
  std::string WebIPv4, WebIPv6, MailIPv4;
  std::string NS1, NS2, NS1IP, NS2IP;
  int AppPortFrom = 0, AppPortTo = 0;  // 21000..30000 when AppPortFrom is zero
  std::string LoginPath;         // "/login" when empty
  std::string AdminerIndex;
  std::string Version;
  std::string LimiterResetFile;
  int PanelPort = 0;
  std::string Listen;  // the panel's own plain listener, host:port (127.0.0.1:2087 when empty)
  std::string PanelDomain;
  // The name servers ("address:port") the setup checklist asks for the public
  // DNS; serve's flag gives public resolvers, and none means nothing is asked.
  std::vector<std::string> DNSResolvers;
  // The local MongoDB server of the database browser ("127.0.0.1:27017" when empty).
  std::string MongoAddr;
};

// The base domain: the panel domain without its first label ("" when the
// panel domain has fewer than three labels).
std::string baseDomain(const Config& c);

}  // namespace velqor::web
