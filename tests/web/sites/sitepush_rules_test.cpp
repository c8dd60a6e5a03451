// The rules behind the site push, the start page, the presence gates and the
// panel aliases that need neither the database nor the agent.
#include <gtest/gtest.h>

#include "web/sites/panel_aliases.h"
#include "web/core/presence.h"
#include "web/core/server.h"
#include "web/sites/sitepush.h"
#include "web/startpage/startpage.h"

using namespace velqor;
using namespace velqor::web;
using json = nlohmann::json;
using namespace std::chrono;

namespace {

// Every field is filled whatever the kind, so a static site carries a PHP version and a proxy
// target too. The payload test relies on this: a field that does not belong to the kind has to be
// left out by siteApplyPayload, not merely be empty here.
siteConfig conf(const std::string& kind) {
  siteConfig s;
  s.Parent = "rex";
  s.DomainID = "d1";
  s.Domain = "example.org";
  s.Docroot = "public_html";
  s.Kind = kind;
  s.PHPVersion = "8.3";
  s.ProxyHost = "127.0.0.1";
  s.ProxyPort = 21000;
  s.WWW = true;
  s.SSL = true;
  s.ForceHTTPS = true;
  return s;
}

}  // namespace

TEST(SitePushRules, ApplyPayloadByKind) {
  json base = {{"username", "ann"}, {"parent", "rex"}, {"domain", "example.org"}, {"docroot", "public_html"},
               {"www", true},       {"ssl", true},     {"force_https", true},     {"suspended", false}};
  // update() overwrites in place, so each row works on its own copy and base stays the same for
  // the next one.
  auto with = [&](json extra) {
    json p = base;
    p.update(extra);
    return p;
  };
  struct Case {
    const char* name;
    std::string kind;
    std::vector<std::string> listen;
    std::string index;
    json want;
  } cases[] = {
      {"static with a start page", "static", {"192.0.2.1"}, "<p>hi</p>",
       with({{"kind", "static"}, {"listen_ips", {"192.0.2.1"}}, {"index", "<p>hi</p>"}})},
      {"php without a start page", "php", {"192.0.2.1", "2001:db8::1"}, "",
       with({{"kind", "php"}, {"listen_ips", {"192.0.2.1", "2001:db8::1"}}, {"php_version", "8.3"}})},
      {"proxy never gets the page", "proxy", {}, "<p>hi</p>",
       with({{"kind", "proxy"}, {"proxy_host", "127.0.0.1"}, {"proxy_port", 21000}})},
      {"app is sent as proxy", "app", {}, "<p>hi</p>",
       with({{"kind", "proxy"}, {"proxy_host", "127.0.0.1"}, {"proxy_port", 21000}})},
      {"container is sent as proxy", "container", {"192.0.2.1"}, "",
       with({{"kind", "proxy"}, {"listen_ips", {"192.0.2.1"}}, {"proxy_host", "127.0.0.1"}, {"proxy_port", 21000}})},
  };
  // Whole objects are compared, so a surplus key fails as surely as a wrong value. That is how the
  // rows show that listen_ips is left out for an empty list, and index for an empty page or a
  // proxied kind.
  for (const auto& c : cases) {
    EXPECT_EQ(json(siteApplyPayload(conf(c.kind), "ann", false, c.listen, c.index)), c.want) << c.name;
  }
  EXPECT_EQ(json(siteApplyPayload(conf("static"), "ann", true, {}, ""))["suspended"], true);
}

// The IPv4 address decides which pair is taken. A site's own pair counts only when its IPv4 is
// set; otherwise the configured pair replaces it whole, and the site's own IPv6 2001:db8::1 gives
// way to 2001:db8::5. Empty addresses never become list entries.
TEST(SitePushRules, ListenAddresses) {
  Config cfg;
  cfg.WebIPv4 = "203.0.113.5";
  cfg.WebIPv6 = "2001:db8::5";
  Config none;
  none.WebIPv6 = "2001:db8::5";
  struct Case {
    const char* name;
    std::optional<store::ListenAddrs> site;
    // A reference, so cfg and none must outlive the table. The temporary Config{} of the last row
    // lives as long as the array, because brace initialisation of an aggregate extends it.
    const Config& cfg;
    std::vector<std::string> want;
  } cases[] = {
      {"own addresses", store::ListenAddrs{"192.0.2.1", "2001:db8::1"}, cfg, {"192.0.2.1", "2001:db8::1"}},
      {"own IPv4 only", store::ListenAddrs{"192.0.2.1", ""}, cfg, {"192.0.2.1"}},
      {"store failed", std::nullopt, cfg, {"203.0.113.5", "2001:db8::5"}},
      {"no IPv4 chosen: both configured ones", store::ListenAddrs{"", "2001:db8::1"}, cfg,
       {"203.0.113.5", "2001:db8::5"}},
      {"no IPv4 configured either", store::ListenAddrs{"", ""}, none, {"2001:db8::5"}},
      {"nothing at all", std::nullopt, Config{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(listenList(c.site, c.cfg), c.want) << c.name;
}

TEST(SitePushRules, ZonePayload) {
  Config cfg;
  cfg.NS1 = "ns1.host.test";
  cfg.NS1IP = "192.0.2.53";
  cfg.WebIPv4 = "203.0.113.5";
  cfg.PanelDomain = "panel.host.test";
  // The site's address and the panel's differ on purpose: web_ipv4 must come from the argument,
  // panel_ipv4 from cfg.WebIPv4. NS2 is unset and still keeps its place, as an empty name among
  // the name servers and an empty key in the glue.
  auto p = zonePayload(cfg, "example.org", true, {"192.0.2.1", ""}, true);
  EXPECT_EQ(p, json({{"domain", "example.org"},
                     {"nameservers", {"ns1.host.test", ""}},
                     {"web_ipv4", "192.0.2.1"},
                     {"web_ipv6", ""},
                     {"www", true},
                     {"ftp", true},
                     {"panel_ipv4", "203.0.113.5"},
                     {"glue", {{"ns1.host.test", "192.0.2.53"}, {"", ""}}}}));
  // The domain whose panel. name is the panel's own gets no panel address.
  EXPECT_EQ(zonePayload(cfg, "host.test", false, {"192.0.2.1", ""}, false)["panel_ipv4"], "");
  cfg.NS2 = cfg.NS1;
  cfg.NS2IP = "192.0.2.54";
  EXPECT_EQ(zonePayload(cfg, "example.org", false, {}, false)["glue"], json({{"ns1.host.test", "192.0.2.54"}}));
}

TEST(SitePushRules, StartPageInput) {
  const size_t max = 262144;
  // Twenty CR LF pairs are 40 bytes. After max - 20 letters the posted text is 20 bytes over the
  // limit, and exactly at it once each pair has shrunk to one LF, so the size must be measured
  // after the conversion.
  std::string crlf20;
  for (int i = 0; i < 20; ++i) crlf20 += "\r\n";
  struct Case {
    const char* name;
    // A std::string, because the row with the NUL character passes its length of 8; a plain
    // literal would end at the NUL and lose the closing tag.
    std::string posted;
    bool useDefault;
    std::string error;
    bool stored;  // a non-empty value to store
  } cases[] = {
      {"exactly the limit", std::string(max, 'a'), false, "", true},
      {"one byte over", std::string(max + 1, 'a'), false, "The page is over 256 KB.", false},
      {"within the limit only after CR LF became LF", std::string(max - 20, 'a') + crlf20, false, "", true},
      {"lone CR counts", std::string(max, 'a') + "\r", false, "The page is over 256 KB.", false},
      {"invalid UTF-8", "<p>\xff</p>", false, "The page is not UTF-8 text.", false},
      {"a NUL character", std::string("<p>\0</p>", 8), false, "The page is not UTF-8 text.", false},
      {"a surrogate half", "<p>\xed\xa0\x80</p>", false, "The page is not UTF-8 text.", false},
      {"blanks and line breaks", " \r\n\t\n\xc2\xa0 ", false, "", false},
      {"the default page", "<p>kept?</p>", true, "", false},
      {"empty", "", false, "", false},
  };
  for (const auto& c : cases) {
    auto in = checkStartPage(c.posted, c.useDefault);
    EXPECT_EQ(in.Error, c.error) << c.name;
    // An empty Value means there is nothing to store, which is so for refused input, for blanks
    // alone and for the default page, where the posted text is ignored.
    EXPECT_EQ(!in.Value.empty(), c.stored) << c.name;
  }
  auto in = checkStartPage("  <p>a</p>\r\n<p>b</p>\r\n", false);
  EXPECT_EQ(in.Value, "  <p>a</p>\n<p>b</p>\n");  // surrounding white space kept
  EXPECT_EQ(in.Page, in.Value);
}

// The two capabilities count for customers only. The reseller and the administrator have neither
// set and still pass both gates.
TEST(SitePushRules, CapabilityGates) {
  store::User customer;
  customer.Role = "customer";
  store::User withMail = customer;
  withMail.Caps.Mail = true;
  store::User withFTP = customer;
  withFTP.Caps.FTP = true;
  store::User reseller;
  reseller.Role = "reseller";
  store::User admin;
  admin.Role = "admin";
  struct Case {
    const char* name;
    const store::User& u;
    bool mail, ftp;
  } cases[] = {
      {"customer without a package", customer, false, false},
      {"customer with mail", withMail, true, false},
      {"customer with FTP", withFTP, false, true},
      {"reseller whose package has neither", reseller, true, true},
      {"administrator", admin, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mayMail(c.u), c.mail) << c.name;
    EXPECT_EQ(mayFTP(c.u), c.ftp) << c.name;
  }
}

TEST(SitePushRules, PanelAliasDue) {
  // Taken once and handed to panelCertDue, so the rows can sit exactly on a boundary. An active
  // certificate is due with less than 30 days left: 720 hours is not due, 719 is. A failed one is
  // due again from 12 hours on: 719 minutes is too early, 720 is not.
  auto now = system_clock::now();
  auto alias = [](std::string status, std::optional<system_clock::time_point> attempt,
                  std::optional<system_clock::time_point> expiry) {
    store::PanelDomain d;
    d.CertStatus = std::move(status);
    d.CertAttempt = attempt;
    d.CertExpiry = expiry;
    return d;
  };
  struct Case {
    const char* name;
    store::PanelDomain d;
    bool due;
  } cases[] = {
      {"never issued", alias("", std::nullopt, std::nullopt), true},
      {"active, 30 days left", alias("active", now, now + hours(24 * 30)), false},
      {"active, 29 days 23 hours left", alias("active", now, now + hours(24 * 30 - 1)), true},
      {"active without a known end", alias("active", now, std::nullopt), false},
      {"failed 11:59 ago", alias("failed", now - minutes(12 * 60 - 1), std::nullopt), false},
      {"failed exactly 12 hours ago", alias("failed", now - hours(12), std::nullopt), true},
      {"failed without an attempt time", alias("failed", std::nullopt, std::nullopt), true},
      {"another status", alias("pending", std::nullopt, std::nullopt), false},
  };
  for (const auto& c : cases) EXPECT_EQ(panelCertDue(c.d, now), c.due) << c.name;
}
