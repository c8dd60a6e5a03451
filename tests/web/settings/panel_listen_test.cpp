// The Settings page's panel address card and its form against the stand-in
// agent: what is offered, what is sent (sim.last), the lock-out guard on the
// connection's own address, and the agent's refusal.
#include "web/panel.h"

using namespace paneltest;

namespace {

struct PanelListen : Panel {
  std::string admin = user("root", "admin");
  PanelListen() {
    auto c = hostConfig();
    c.PanelDomain = "panel.b.test";
    start(c, {.agent = true});
    // The IPv6 row is neither default nor marked for web use, yet the card test expects it as a
    // choice, so neither flag may filter the list.
    rows("INSERT INTO ips (address, is_default, use_web) VALUES ('192.0.2.10', true, true), ('2001:db8::10', false, false)");
  }
};

}  // namespace

TEST_F(PanelListen, CardOffersTheTableAndTheCurrentAddress) {
  // The stand-in answers on 127.0.0.1, which the table lacks: offered last, selected.
  auto r = as(admin).get("/settings");
  EXPECT_EQ(r.code, 200);
  EXPECT_NE(r.body.find("The panel's port 2006 answers on <strong>127.0.0.1</strong> only."), std::string::npos);
  auto every = r.body.find("<option value=\"\">Every address (behind NAT or a reverse proxy too)</option>");
  auto v4 = r.body.find("<option value=\"192.0.2.10\">192.0.2.10 only</option>");
  auto v6 = r.body.find("<option value=\"2001:db8::10\">2001:db8::10 only</option>");
  auto cur = r.body.find("<option value=\"127.0.0.1\" selected>127.0.0.1 only</option>");
  // npos is the largest position, so a missing option breaks the chain of comparisons below
  // wherever it would be the smaller side. Only the last one, cur, could be missing and still
  // pass, hence its own check after the chain.
  ASSERT_NE(every, std::string::npos);
  EXPECT_LT(every, v4);
  EXPECT_LT(v4, v6);
  EXPECT_LT(v6, cur);
  EXPECT_NE(cur, std::string::npos);
  EXPECT_NE(r.body.find("One address keeps the panel off the others. Choose the address you opened this page through, "
                        "so you are not cut off; the panel refuses any other."),
            std::string::npos);

  // An empty panel_ip is how the agent reports that the port is bound on every address.
  sim.state({{"panel_ip", ""}});
  r = as(admin).get("/settings");
  EXPECT_NE(r.body.find("The panel's port 2006 answers on <strong>every address</strong> of the server."),
            std::string::npos);
  // No address chosen in this card (the page's other cards have choices of their own).
  auto card = r.body.substr(r.body.find("id=\"panel-address\""));
  card = card.substr(0, card.find("</section>"));
  EXPECT_EQ(card.find(" selected>"), std::string::npos);

  // The agent cannot be asked: only the hint, no form.
  sim.fail("panel.listen.get");
  r = as(admin).get("/settings");
  // A failing agent call must not take the whole settings page down with it.
  EXPECT_EQ(r.code, 200);
  EXPECT_NE(r.body.find("This server's panel is bound by an older installation; the next update moves it to every "
                        "address, and you can choose here afterwards."),
            std::string::npos);
  EXPECT_EQ(r.body.find("action=\"/settings/panel-listen\""), std::string::npos);
}

TEST_F(PanelListen, ChoosingTheAddress) {
  // The placeholders are the address the connection came in on, then the chosen address twice.
  const std::string cutOff = "You reached the panel through %s, not %s: choosing it would cut you off. Open the "
                             "panel through %s first, then choose it.";
  auto refusal = [&](const std::string& via, const std::string& x) {
    return "error|" + str::format(cutOff.c_str(), via.c_str(), x.c_str(), x.c_str());
  };
  struct Case {
    std::string name, ip, header, flash;
    std::string sent;  // the payload of panel.listen.set; "" when nothing was sent
  };
  // Order matters: the audit check after the loop expects the last accepted case to be the one
  // sent as entered. In "not an address" header and input are equal, so the refusal has to come
  // from parsing, not from the comparison with the connection.
  const Case cases[] = {
      {"every address, no header needed", "", "", "ok|The panel now answers on every address of the server.",
       R"({"ip":"","port":2006})"},
      {"the connection's own address, trimmed", "+192.0.2.10+", "192.0.2.10",
       "ok|The panel now answers only on 192.0.2.10. Use an address that reaches it: https://panel.b.test:2006 must "
       "point there.",
       R"({"ip":"192.0.2.10","port":2006})"},
      {"a mapped header address counts as IPv4", "192.0.2.10", "::ffff:192.0.2.10",
       "ok|The panel now answers only on 192.0.2.10. Use an address that reaches it: https://panel.b.test:2006 must "
       "point there.",
       R"({"ip":"192.0.2.10","port":2006})"},
      {"sent as entered", "2001:DB8:0::10", "2001:db8::10",
       "ok|The panel now answers only on 2001:DB8:0::10. Use an address that reaches it: https://panel.b.test:2006 "
       "must point there.",
       R"({"ip":"2001:DB8:0::10","port":2006})"},
      {"not an address", "999.1.1.1", "999.1.1.1", "error|Not an address: 999.1.1.1", ""},
      {"another address", "2001:db8::10", "192.0.2.10", refusal("192.0.2.10", "2001:db8::10"), ""},
      {"another address through a mapped header", "192.0.2.11", "::ffff:192.0.2.10",
       refusal("192.0.2.10", "192.0.2.11"), ""},
      {"no header", "192.0.2.10", "", refusal("an unknown address", "192.0.2.10"), ""},
      {"a header that is no address", "192.0.2.10", "panel.b.test", refusal("an unknown address", "192.0.2.10"), ""},
  };
  for (const auto& c : cases) {
    // Forgets the calls of the previous case; otherwise a refused case would still find the
    // earlier payload below.
    sim.ctl("reset");
    auto before = audits().size();
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty header is left out altogether, so "no header" really sends none.
    if (!c.header.empty()) headers.push_back({"X-Server-Addr", c.header});
    auto r = as(admin).postRaw("/settings/panel-listen", "ip=" + c.ip, headers);
    EXPECT_EQ(r.code, 303) << c.name;
    EXPECT_EQ(r.header.get("Location"), "/settings") << c.name;
    EXPECT_EQ(flashOf(r.header), c.flash) << c.name;
    EXPECT_EQ(sim.raw("panel.listen.set"), c.sent) << c.name;
    // Audit entries pile up over the loop, so only the difference counts: one for an accepted
    // change, none for a refusal.
    EXPECT_EQ(audits().size() - before, c.sent.empty() ? 0u : 1u) << c.name;
  }
  // The five cases after the last accepted one are refused and write nothing, so this entry still
  // holds the address in the spelling that was entered.
  EXPECT_EQ(audit("settings.panel_listen"), "setting panel_listen {\"ip\": \"2001:DB8:0::10\"}");
}

TEST_F(PanelListen, RefusalsAndTheConfiguredPort) {
  // Fails a single call only, so that the change further down can succeed.
  sim.fail("panel.listen.set", {.msg = "nginx -t failed", .times = 1});
  auto before = audits().size();
  auto r = as(admin).post("/settings/panel-listen", {{"ip", ""}});
  EXPECT_EQ(flashOf(r.header), "error|The panel's address was not changed: nginx -t failed (HTTP 502)");
  EXPECT_EQ(audits().size(), before);

  auto c = hostConfig();
  c.PanelDomain = "panel.b.test";
  c.PanelPort = 8443;
  // Starts the panel again with another port, which must show up in the flash, the payload and the
  // card.
  start(c, {.agent = true});
  r = as(admin).post("/settings/panel-listen", {{"ip", "192.0.2.10"}}, {{"X-Server-Addr", "192.0.2.10"}});
  EXPECT_EQ(flashOf(r.header),
            "ok|The panel now answers only on 192.0.2.10. Use an address that reaches it: https://panel.b.test:8443 "
            "must point there.");
  EXPECT_EQ(sim.raw("panel.listen.set"), R"({"ip":"192.0.2.10","port":8443})");
  EXPECT_NE(as(admin).get("/settings").body.find("The panel's port 8443 answers on <strong>192.0.2.10</strong> only."),
            std::string::npos);

  // The empty address needs no matching header and is accepted from an administrator, so the 403
  // can only come from the role.
  auto res = session(user("res", "reseller"));
  EXPECT_EQ(with(res).post("/settings/panel-listen", {{"ip", ""}}).code, 403);
}
