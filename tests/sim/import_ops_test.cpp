// The stand-in's DirectAdmin source: connecting, the inventory of the
// fixture folder and disconnecting, asked over its socket through the
// panel's typed operations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/ops/import.h"
#include "support/simclient.h"

using namespace velqor;
using json = nlohmann::json;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

namespace fs = std::filesystem;

const fs::path kFixture = fs::path(VELQOR_SOURCE) / "tests/fixtures/import-source";

class SimImport : public testsim::AgentTest {
 protected:
  client::ImportConnectRequest good{
      .Host = "da.example.test", .Port = 22, .User = "root", .Password = "fixture-source-pass"};
};

int64_t bytesUnder(const fs::path& dir) {
  int64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) n += static_cast<int64_t>(e.file_size());
  return n;
}

std::string fileText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream b;
  b << in.rdbuf();
  return b.str();
}

TEST_F(SimImport, ConnectNeedsTheSourceAndItsPassword) {
  struct Case {
    std::string name;
    client::ImportConnectRequest req;
    int status;
    std::string text;
  };
  auto with = [&](auto change) {
    auto r = good;
    change(r);
    return r;
  };
  const Case cases[] = {
      {"wrong password", with([](auto& r) { r.Password = "guess"; }), 401,
       "the source refused the user name or password"},
      {"wrong user", with([](auto& r) { r.User = "admin"; }), 401, "the source refused the user name or password"},
      {"other host", with([](auto& r) { r.Host = "other.example.test"; }), 502, "cannot reach other.example.test:22"},
      {"other port", with([](auto& r) { r.Port = 2222; }), 502, "cannot reach da.example.test:2222"},
      {"no port", with([](auto& r) { r.Port = 0; }), 400, "invalid port"},
  };
  for (const auto& c : cases) {
    try {
      client::ImportConnect(agent, ctx, c.req);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const client::Error& e) {
      EXPECT_EQ(e.Status, c.status) << c.name;
      EXPECT_THAT(e.what(), HasSubstr(c.text)) << c.name;
    }
  }
  EXPECT_EQ(control("state")["import_jobs"], json::object());
}

TEST_F(SimImport, ScanAnswersTheFixtureWithItsSizes) {
  auto conn = client::ImportConnect(agent, ctx, good);
  EXPECT_EQ(conn.Job, "da-1");
  EXPECT_EQ(conn.Fingerprint, "SHA256:Zq0Xh9QmV3c7LkP2tR8sW1yB4nE6uJ5aF0gD3hK7oMs");
  EXPECT_EQ(last("import.connect")["payload"],
            (json{{"host", "da.example.test"}, {"port", 22}, {"user", "root"}, {"password", "fixture-source-pass"}}));

  auto inv = client::ImportScan(agent, ctx, {.Job = conn.Job});
  ASSERT_TRUE(inv);
  ASSERT_EQ(inv->Users.size(), 2u);
  const auto& ann = inv->Users[0];
  const auto& bob = inv->Users[1];
  EXPECT_EQ(ann.Name, "ann");
  EXPECT_EQ(ann.Package, "gold");
  EXPECT_EQ(ann.QuotaMB, 500);
  EXPECT_TRUE(ann.Hash.starts_with("$6$"));
  EXPECT_EQ(bob.Hash, "");
  EXPECT_EQ(bob.Creator, "reseller1");
  ASSERT_EQ(ann.Domains.size(), 2u);
  ASSERT_EQ(bob.Domains.size(), 1u);
  EXPECT_EQ(ann.Domains[1].Parent, "ann-shop.test");
  EXPECT_EQ(bob.Domains[0].ProxyPort, 3000);
  EXPECT_TRUE(ann.Domains[0].PHP);
  // Mailbox hashes: SHA-512 crypt, MD5 crypt, none.
  const auto& shop = ann.Domains[0];
  ASSERT_EQ(shop.Mailboxes.size(), 2u);
  EXPECT_TRUE(shop.Mailboxes[0].Hash.starts_with("$6$"));
  EXPECT_TRUE(shop.Mailboxes[1].Hash.starts_with("$1$"));
  EXPECT_EQ(bob.Domains[0].Mailboxes[0].Hash, "");
  // A forwarder to the bare account name.
  EXPECT_EQ(shop.Forwards[0].Local, "ann");
  EXPECT_THAT(shop.Forwards[0].To, ElementsAre("ann"));
  // The record kinds an import must sort out.
  std::set<std::string> kinds;
  for (const auto& r : shop.Records) kinds.insert(r.Type + " " + r.Name);
  for (const char* k : {"SOA @", "NS @", "MX @", "TXT @", "TXT _acme-challenge", "TXT default._domainkey"})
    EXPECT_TRUE(kinds.count(k)) << k;
  // Databases with the hosts of their users.
  ASSERT_EQ(inv->Databases.size(), 2u);
  EXPECT_EQ(inv->Databases[0].Password, "ShopDbPass2024xyz");
  EXPECT_THAT(inv->Databases[0].Users[0].Hosts, ElementsAre("localhost", "%"));
  EXPECT_THAT(inv->Databases[1].Users[0].Hosts, ElementsAre("localhost", "203.0.113.5"));
  EXPECT_EQ(inv->Databases[1].Password, "");

  // Sizes are the fixture's files, so they match what a copy brings over.
  EXPECT_EQ(ann.SystemMail, bytesUnder(kFixture / "home/ann/Maildir"));
  EXPECT_GT(ann.SystemMail, 0);
  EXPECT_EQ(shop.WebBytes, bytesUnder(kFixture / "home/ann/domains/ann-shop.test/public_html"));
  EXPECT_EQ(shop.Mailboxes[0].Bytes, bytesUnder(kFixture / "home/ann/imap/ann-shop.test/info/Maildir"));
  EXPECT_EQ(inv->Databases[1].Bytes, static_cast<int64_t>(fs::file_size(kFixture / "mysql/bob_app.sql")));
  auto sizes = inv->SourceSizes();
  EXPECT_EQ(sizes.DB, inv->Databases[0].Bytes + inv->Databases[1].Bytes);
  EXPECT_EQ(inv->StartPage, fileText(kFixture / "home/ann/domains/default/index.html"));
  EXPECT_EQ(inv->StartPageOf, "ann");
  EXPECT_THAT(inv->Addresses, ElementsAre("198.51.100.10", "2001:db8::10"));

  client::ImportClose(agent, ctx, {.Job = conn.Job});
  EXPECT_EQ(refused("import.scan", {{"job", conn.Job}}),
            (std::pair<int, std::string>{404, "velqord: no connection da-1 is open (HTTP 404)"}));
}

TEST_F(SimImport, AnInventoryThatDoesNotReadIsNoInventory) {
  auto conn = client::ImportConnect(agent, ctx, good);
  control("reply", {{"op", "import.scan"}, {"result", {{"users", {{{"name", "ann"}, {"quota_mb", "lots"}}}}}}});
  EXPECT_FALSE(client::ImportScan(agent, ctx, {.Job = conn.Job}));
}

}  // namespace
