// The stand-in agent's web server operations (sites, certificates, panel
// aliases), driven through the agent client over the stand-in's socket.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "client/client.h"
#include "support/simclient.h"

using namespace velqor;
using client::Client;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Drives the site, certificate, panel domain, FTP and nginx operations and compares the replies
// with the state and the files they leave behind. state() reads that state or patches it,
// refused() reduces a refusal to its status number, and file() reads a page below the home
// directory under sim.root. staticSite() supplies an accepted definition that the site tests vary.
// Certificates and sites are linked: applying a site with ssl is refused until ssl.issue has run
// for its domain, so the order of those calls matters.
class SimSitesTest : public testsim::AgentTest {
 protected:
  // Without an argument it sends an empty patch, which changes nothing, so the same call serves
  // for reading the whole state.
  json state(const json& patch = json::object()) { return call("sim.state", patch); }

  // The status of the agent's refusal of op, or 0 when it was accepted.
  int refused(const std::string& op, const json& payload) {
    // Just client::Error counts as a refusal; an exception of another type passes through and
    // fails the test instead of looking like a status.
    try {
      call(op, payload);
    } catch (const client::Error& e) {
      return e.Status;
    }
    return 0;
  }

  std::string file(const std::string& rel) {
    // A file that is missing gives an empty string, not an error, so a comparison with the
    // expected page fails plainly. Binary mode keeps the bytes as they were written.
    std::ifstream in(fs::path(sim.root) / "home" / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// The docroot is relative to the owner's home, so two domains that keep this default would share
// ann/public_html. A test that needs a second site's own files must set another docroot.
json staticSite(const std::string& domain) {
  return {{"username", "ann"}, {"parent", ""},   {"domain", domain}, {"docroot", "public_html"},
          {"www", true},       {"kind", "static"}, {"ssl", false},     {"force_https", false},
          {"suspended", false}};
}

// Formats a time the way not_after is given in a certificate patch: UTC, in whole seconds.
std::string rfc3339(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r and not a local conversion, because the text ends in a literal Z; local time would
  // shift the end of the certificate by the zone's offset.
  gmtime_r(&tt, &tm);
  char b[32];
  std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return b;
}

}  // namespace

TEST_F(SimSitesTest, CertificatesFollowIssueAndRemove) {
  // The panel's own name starts with the installer's self-signed certificate.
  auto panel = call("ssl.info", {{"domain", "panel.example.test"}});
  EXPECT_TRUE(panel["present"]);
  // An issuer equal to the domain is how these tests recognise a self-signed certificate; for an
  // issued one they check that the two differ.
  EXPECT_EQ(panel["info"]["issuer"], "panel.example.test");
  EXPECT_FALSE(panel["needs_renewal"]);

  auto none = call("ssl.info", {{"domain", "example.org"}});
  EXPECT_FALSE(none["present"]);

  // Names given without the domain get it in front.
  auto issued = call("ssl.issue", {{"domain", "example.org"}, {"names", {"www.example.org"}}, {"method", "http-01"}});
  EXPECT_EQ(issued["names"], json({"example.org", "www.example.org"}));
  auto info = call("ssl.info", {{"domain", "example.org"}});
  EXPECT_TRUE(info["present"]);
  EXPECT_NE(info["info"]["issuer"], "example.org");
  EXPECT_EQ(info["info"]["not_after"], issued["not_after"]);
  EXPECT_EQ(info["info"]["names"], issued["names"]);
  // A lower bound and not an exact number: the days left are whole days, so the last one stops
  // counting as soon as a moment has passed since the issue.
  EXPECT_GE(info["days_left"], 89);
  EXPECT_FALSE(info["needs_renewal"]);

  // A certificate near its end is due; the days left count whole days.
  state({{"certs", {{"example.org", {{"not_after", rfc3339(std::chrono::system_clock::now() +
                                                           std::chrono::hours(24 * 10 + 1))}}}}}});
  info = call("ssl.info", {{"domain", "example.org"}});
  // The end was set 24 * 10 + 1 = 241 hours ahead, which is 10 whole days and one hour. The spare
  // hour keeps the time the test takes from lowering the result to 9.
  EXPECT_EQ(info["days_left"], 10);
  EXPECT_TRUE(info["needs_renewal"]);

  EXPECT_EQ(call("ssl.remove", {{"domain", "example.org"}})["removed"], true);
  EXPECT_FALSE(call("ssl.info", {{"domain", "example.org"}})["present"]);
  // Removing a certificate that is gone is not an error; the reply tells the two cases apart
  // through removed.
  EXPECT_EQ(call("ssl.remove", {{"domain", "example.org"}})["removed"], false);

  // Removing the panel's own certificate is not refused by the agent: the
  // panel must never ask for it.
  call("ssl.remove", {{"domain", "panel.example.test"}});
  EXPECT_FALSE(call("ssl.info", {{"domain", "panel.example.test"}})["present"]);
  // The reset brings back the starting state, and with it the panel's certificate that was just
  // removed.
  call("sim.reset");
  EXPECT_TRUE(call("ssl.info", {{"domain", "panel.example.test"}})["present"]);
}

TEST_F(SimSitesTest, AnotherPanelDomainGetsItsTemporaryCertificate) {
  // Changing the panel's domain is enough for a self-signed certificate under the new name;
  // ssl.issue has not been called yet.
  state({{"panel_domain", "panel.host.test"}});
  auto info = call("ssl.info", {{"domain", "panel.host.test"}});
  EXPECT_TRUE(info["present"]);
  EXPECT_EQ(info["info"]["issuer"], "panel.host.test");
  // A real certificate replaces it.
  call("ssl.issue", {{"domain", "panel.host.test"}, {"method", "http-01"}});
  EXPECT_NE(call("ssl.info", {{"domain", "panel.host.test"}})["info"]["issuer"], "panel.host.test");
}

TEST_F(SimSitesTest, IssueRefusals) {
  // Only the www name is unreachable. The last case asks for down.test together with it, so one
  // failing name has to fail the whole request, with 502 to tell it from the 400 of a malformed
  // payload.
  state({{"acme_unreachable", {"www.down.test"}}});
  struct Case {
    const char* name;
    json payload;
    int status;
  } cases[] = {
      {"missing domain", {{"method", "http-01"}}, 400},
      {"upper-case domain", {{"domain", "Example.org"}, {"method", "http-01"}}, 400},
      {"other method", {{"domain", "example.org"}, {"method", "dns-01"}}, 400},
      {"no method", {{"domain", "example.org"}}, 400},
      {"names not a list", {{"domain", "example.org"}, {"names", "example.org"}, {"method", "http-01"}}, 400},
      {"challenge fails", {{"domain", "down.test"}, {"names", {"down.test", "www.down.test"}}, {"method", "http-01"}}, 502},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refused("ssl.issue", c.payload), c.status) << c.name;
  }
  // The failed request must not leave a certificate behind, not even for the name that could be
  // reached.
  EXPECT_FALSE(call("ssl.info", {{"domain", "down.test"}})["present"]);
}

TEST_F(SimSitesTest, SiteApplyKeepsTheVirtualHostAndWritesTheStartPageOnce) {
  auto site = staticSite("example.org");
  site["index"] = "<p>first</p>";
  site["listen_ips"] = {"192.0.2.10", "2001:db8::10"};
  call("site.apply", site);
  // auto copies the entry out of the temporary that state() returns; a reference would be left
  // dangling at the end of the statement.
  auto kept = state()["sites"]["example.org"];
  EXPECT_EQ(kept["listen_ips"], site["listen_ips"]);
  EXPECT_EQ(kept["index"], "<p>first</p>");
  EXPECT_EQ(file("ann/public_html/index.html"), "<p>first</p>");

  // A page the site has is never replaced.
  site["index"] = "<p>second</p>";
  call("site.apply", site);
  EXPECT_EQ(file("ann/public_html/index.html"), "<p>first</p>");

  // Without a start page the agent's default page is written.
  auto other = staticSite("other.org");
  // Needs a directory of its own: public_html already holds the first site's page, which is never
  // replaced, so no default page would be written there.
  other["docroot"] = "domains/other.org/public_html";
  call("site.apply", other);
  EXPECT_NE(file("ann/domains/other.org/public_html/index.html").find("other.org"), std::string::npos);

  // A proxy site serves no files.
  json proxy = staticSite("app.example.org");
  proxy["kind"] = "proxy";
  proxy["docroot"] = "domains/app.example.org/public_html";
  proxy["proxy_host"] = "127.0.0.1";
  proxy["proxy_port"] = 21000;
  call("site.apply", proxy);
  // Looks for the domain's directory and not just its page, so even an empty docroot would fail
  // the check.
  EXPECT_FALSE(fs::exists(fs::path(sim.root) / "home/ann/domains/app.example.org"));

  // TLS needs a certificate.
  site["ssl"] = true;
  // 409 and not 400, since the definition itself is valid and what is lacking is the certificate.
  // The same payload is accepted below once one has been issued.
  EXPECT_EQ(refused("site.apply", site), 409);
  // The refused apply leaves the definition kept earlier as it was, with ssl still false.
  EXPECT_EQ(state()["sites"]["example.org"]["ssl"], false);
  call("ssl.issue", {{"domain", "example.org"}, {"method", "http-01"}});
  call("site.apply", site);
  EXPECT_EQ(state()["sites"]["example.org"]["ssl"], true);

  EXPECT_EQ(call("site.remove", {{"domain", "example.org"}})["removed"], true);
  EXPECT_FALSE(state()["sites"].contains("example.org"));
  EXPECT_EQ(call("site.remove", {{"domain", "example.org"}})["removed"], false);
  // The files stay with the owner.
  EXPECT_EQ(file("ann/public_html/index.html"), "<p>first</p>");
}

TEST_F(SimSitesTest, SiteApplyRefusals) {
  // Builds a spoiled copy of the valid site: a null removes the key, and other values replace it
  // whole. So {"docroot", nullptr} tests a definition without that key and not one with a null in
  // it.
  auto with = [](json changes) {
    json p = staticSite("example.org");
    for (auto& [k, v] : changes.items()) {
      if (v.is_null())
        p.erase(k);
      else
        p[k] = v;
    }
    return p;
  };
  struct Case {
    const char* name;
    // A case should be wrong in one respect. The one with kind app, for example, carries a valid
    // proxy host and port, so that the kind alone is what gets refused.
    json payload;
  } cases[] = {
      {"stored kind app", with({{"kind", "app"}, {"proxy_host", "127.0.0.1"}, {"proxy_port", 21000}})},
      {"proxy without port", with({{"kind", "proxy"}, {"proxy_host", "127.0.0.1"}})},
      {"proxy port out of range", with({{"kind", "proxy"}, {"proxy_host", "127.0.0.1"}, {"proxy_port", 70000}})},
      {"php without version", with({{"kind", "php"}})},
      {"docroot climbs out", with({{"docroot", "../bob/public_html"}})},
      {"absolute docroot", with({{"docroot", "/etc"}})},
      {"no docroot", with({{"docroot", nullptr}})},
      {"bad user name", with({{"username", "../ann"}})},
      {"bad domain", with({{"domain", "exa mple.org"}})},
      {"bad listen address", with({{"listen_ips", {"192.0.2.300"}}})},
      {"www not a boolean", with({{"www", "yes"}})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refused("site.apply", c.payload), 400) << c.name;
  }
  // Checked once after the loop: if one of the refused definitions had been kept, the map would
  // not be empty.
  EXPECT_TRUE(state()["sites"].empty());
}

TEST_F(SimSitesTest, PanelDomainsKeepTheLastPush) {
  EXPECT_TRUE(state()["panel_domains"].is_null());
  call("panel.domains.apply", {{"port", 2006}, {"domains", {"a.test", "b.test"}}});
  call("panel.domains.apply", {{"port", 2006}, {"domains", {"a.test"}}});
  auto kept = state()["panel_domains"];
  // The second push replaces the first list and does not add to it, so b.test is gone.
  EXPECT_EQ(kept["domains"], json({"a.test"}));
  EXPECT_EQ(kept["port"], 2006);
  EXPECT_EQ(kept["count"], 2);
  EXPECT_EQ(call("sim.last", {{"op", "panel.domains.apply"}})["payload"]["domains"], json({"a.test"}));

  // No candidates at all: null and [] both clear the list.
  call("panel.domains.apply", {{"port", 2006}, {"domains", nullptr}});
  // A pushed null is kept as an empty list, so the kept value stays a list for its readers.
  EXPECT_EQ(state()["panel_domains"]["domains"], json::array());

  EXPECT_EQ(refused("panel.domains.apply", {{"port", 0}, {"domains", {"a.test"}}}), 400);
  EXPECT_EQ(refused("panel.domains.apply", {{"port", 2006}, {"domains", {"panel..test"}}}), 400);
  // Counts accepted pushes: two at the start and the one with null make 3, and the two refused
  // ones add nothing.
  EXPECT_EQ(state()["panel_domains"]["count"], 3);
}

TEST_F(SimSitesTest, FTPStatusAndReload) {
  EXPECT_EQ(call("ftp.status")["installed"], true);
  state({{"ftp_installed", false}});
  EXPECT_EQ(call("ftp.status")["installed"], false);

  call("nginx.reload");
  call("nginx.reload");
  EXPECT_EQ(state()["nginx_reloads"], 2);
}
