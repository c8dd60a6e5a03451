// An undo that fails after a refused push leaves store and host apart: the
// answer is the same as for a plain refusal, and the failed undo is logged.
#include "web/core/saga.h"
#include "web/panel.h"

using namespace paneltest;

namespace {

struct FTPFail : Panel {
  FTPFail() { start(agentConfig(), {.agent = true}); }
  std::string admin = user("root", "admin");
  std::string web1 = customer("web1");

  std::vector<store::FTPAccount> logins() { return st->FTPAccounts(ctx, store::Everyone()); }
};

TEST_F(FTPFail, AFailedUndoIsLogged) {
  struct Case {
    std::string name;
    int failures;  // of ftp.sync: 1 the push, 2 the undo's push too
    bool undoLogged;
  };
  const Case cases[] = {{"undo pushed", 1, false}, {"undo refused", 2, true}};
  for (const auto& c : cases) {
    logs.lines.clear();
    sim.fail("ftp.sync", {.status = 500, .msg = "proftpd: config rejected", .times = c.failures});
    auto r = as(admin).post("/ftp/new", {{"owner", web1}, {"suffix", "web"}, {"dir", ""}, {"password", ""}});
    EXPECT_EQ(r.answer(), "error|The server did not accept the login: proftpd: config rejected (HTTP 500)")
        << c.name;
    EXPECT_TRUE(logins().empty()) << c.name;  // the row is gone either way
    EXPECT_EQ(logs.has(R"(level=ERROR msg="undo failed: store and host may disagree" what=ftp.create)"),
              c.undoLogged)
        << c.name;
    // An undo that could not be pushed stays in the journal; its pass
    // pushes it once the agent takes it, and audits that.
    auto left = st->JournalEntries(ctx);
    ASSERT_EQ(left.size(), c.undoLogged ? 1u : 0u) << c.name;
    if (!c.undoLogged) continue;
    EXPECT_EQ(left[0].Change, "ftp.create");
    EXPECT_EQ(left[0].Step, "undo");
    auto pass = web::JournalOnce(*s, ctx);
    EXPECT_EQ(pass.Ended, 1);
    EXPECT_TRUE(st->JournalEntries(ctx).empty());
    EXPECT_EQ(sim.last("ftp.sync")["accounts"], json::array());
    EXPECT_EQ(audits("journal.undo").size(), 1u);
  }

  // The same for a password change: the old hash is back in the store.
  ASSERT_EQ(as(admin).post("/ftp/new", {{"owner", web1}, {"suffix", "web"}, {"dir", ""}, {"password", ""}}).code, 200);
  auto before = logins().at(0);
  for (const auto& c : cases) {
    logs.lines.clear();
    sim.fail("ftp.sync", {.status = 500, .msg = "proftpd: config rejected", .times = c.failures});
    auto r = as(admin).post("/ftp/" + before.ID + "/password", {{"password", ""}});
    EXPECT_EQ(r.flash(), "error|The server did not accept the change: proftpd: config rejected (HTTP 500)")
        << c.name;
    EXPECT_EQ(logins().at(0).PasswordHash, before.PasswordHash) << c.name;
    EXPECT_EQ(logs.has(R"(level=ERROR msg="undo failed: store and host may disagree" what="ftp password")"),
              c.undoLogged)
        << c.name;
  }
}

}  // namespace
