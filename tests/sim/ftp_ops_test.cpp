// The stand-in's FTP servers and mailbox usage, asked over its socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/client.h"
#include "client/ops/ftp.h"
#include "client/ops/mail.h"
#include "support/simclient.h"

using namespace velqor;
using json = nlohmann::json;
using testing::HasSubstr;

namespace {

// Seven characters of prefix and 53 of filler make the 60 of a bcrypt string. No password belongs
// to it: the sync tests need only its form, with cost 11.
const std::string kHash = "$2b$11$" + std::string(53, 'a');

class SimFTP : public testsim::AgentTest {
 protected:
  // The defaults make an entry that passes, so a case below spoils one thing at a time.
  static json login(const std::string& l, const std::string& owner, const std::string& hash = kHash,
                    const std::string& dir = "") {
    return {{"login", l}, {"owner", owner}, {"parent", ""}, {"hash", hash}, {"dir", dir}};
  }
};

TEST_F(SimFTP, SyncKeepsTheWholeList) {
  client::FTPSync(agent, ctx, {});
  EXPECT_EQ(call("sim.state")["ftp"], json::array());
  // The entries go in owner order, anna before bob, because a list out of order is refused.
  client::FTPSync(agent, ctx, {{{"anna_web", "anna", "", kHash, "public_html"}, {"bob_x", "bob", "res", kHash, ""}}});
  auto kept = call("sim.state")["ftp"];
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]["dir"], "public_html");
  EXPECT_EQ(kept[1]["parent"], "res");
  // A sync replaces the kept list rather than adding to it, so an empty one drops both accounts.
  client::FTPSync(agent, ctx, {});
  EXPECT_EQ(call("sim.state")["ftp"], json::array());
}

TEST_F(SimFTP, SyncRefusesWhatTheServersCannotRead) {
  struct Case {
    std::string name;
    json accounts;
    std::string want;
  };
  // Order counts by owner first, then by login within an owner: anna_x before anna_web fails
  // because x sorts after w.
  const Case cases[] = {
      {"not bcrypt 11", json::array({login("anna_web", "anna", "$2y$10$" + std::string(53, 'a'))}), "bcrypt of cost 11"},
      {"plain text", json::array({login("anna_web", "anna", "secret")}), "bcrypt of cost 11"},
      {"bad login", json::array({login("anna-web", "anna")}), "invalid login"},
      {"escaping dir", json::array({login("anna_web", "anna", kHash, "../bob")}), "invalid directory"},
      {"absolute dir", json::array({login("anna_web", "anna", kHash, "/etc")}), "invalid directory"},
      {"twice", json::array({login("anna_web", "anna"), login("anna_web", "anna")}), "listed twice"},
      {"owner order", json::array({login("bob_web", "bob"), login("anna_web", "anna")}), "not ordered"},
      {"login order", json::array({login("anna_x", "anna"), login("anna_web", "anna")}), "not ordered"},
      {"missing key", json::array({{{"login", "anna_web"}, {"owner", "anna"}}}), "account without"},
  };
  for (const auto& c : cases) {
    auto [status, text] = refused("ftp.sync", {{"accounts", c.accounts}});
    EXPECT_EQ(status, 400) << c.name;
    EXPECT_THAT(text, HasSubstr(c.want)) << c.name;
  }
  // Leaving out the accounts key is an error, unlike sending an empty list, which clears the
  // accounts.
  EXPECT_EQ(refused("ftp.sync", json::object()).first, 400);
  // This comes after the cases because without the servers even a valid empty list gets 503.
  call("sim.state", {{"ftp_installed", false}});
  EXPECT_EQ(refused("ftp.sync", {{"accounts", json::array()}}).first, 503);
}

TEST_F(SimFTP, MailUsageAnswersEveryMailboxAsked) {
  call("sim.state", {{"mail_usage", {{"info@a.test", {{"bytes", 2048}, {"messages", 3}}}}}});
  auto r = client::MailUsage(agent, ctx, {{{"info@a.test", "carol", "", "", 0, {}}, {"new@a.test", "carol", "", "", 0, {}}}});
  ASSERT_EQ(r.Usage.size(), 2u);
  EXPECT_EQ(r.Usage[0].Address, "info@a.test");
  EXPECT_EQ(r.Usage[0].Bytes, 2048);
  EXPECT_EQ(r.Usage[0].Messages, 3);
  // A mailbox without recorded usage is still answered, in its place in the request, with zero.
  EXPECT_EQ(r.Usage[1].Bytes, 0);
  EXPECT_EQ(refused("mail.usage", {{"accounts", {{{"address", "x@a.test"}, {"hash", kHash}}}}}).first, 400);
  call("sim.state", {{"mail_installed", false}});
  EXPECT_EQ(refused("mail.usage", {{"accounts", json::array()}}).first, 503);
}

}  // namespace
