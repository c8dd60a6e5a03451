// Lookups against the stand-in's name server on loopback: the answers it
// gives from its zones and extra record sets, and every kind of failure
// (missing names, SERVFAIL, silence, an ended context, nothing listening).
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "client/client.h"
#include "lookup/lookup.h"
#include "support/sim.h"

using namespace velqor;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Each test gets its own server process. sim is declared first because agent and r are initialised
// from its socket and DNS address.
struct Lookups : ::testing::Test {
  testsim::SimProcess sim;
  std::shared_ptr<client::Client> agent = client::New(sim.socket);
  Context ctx = Context::background();
  // The short time-out keeps the silent cases quick.
  lookup::Resolver r{{sim.dns}, 300ms};

  Lookups() {
    agent->Call(ctx, "sim.state",
                {{"zones",
                  {{"b.test",
                    json::array({{{"name", "b.test."}, {"type", "NS"}, {"ttl", 3600}, {"records", {"ns1.b.test.", "ns2.other.net."}}},
                                 {{"name", "panel.b.test."}, {"type", "A"}, {"ttl", 3600}, {"records", {"192.0.2.10"}}},
                                 {{"name", "panel.b.test."}, {"type", "AAAA"}, {"ttl", 3600}, {"records", {"2001:db8::10"}}},
                                 {{"name", "v4.b.test."}, {"type", "A"}, {"ttl", 3600}, {"records", {"192.0.2.11"}}},
                                 {{"name", "txt.b.test."}, {"type", "TXT"}, {"ttl", 3600}, {"records", {"\"x\""}}}})}}},
                 {"dns_extra",
                  json::array({{{"name", "25.2.0.192.in-addr.arpa"}, {"type", "PTR"}, {"records", {"mail.b.test."}}}})}});
  }
  // Maps a name to the fault it should show; "*" stands for every name.
  void faults(json f) { agent->Call(ctx, "sim.state", {{"dns_faults", std::move(f)}}); }
  // The failure of one lookup, as "notfound", "timeout" or the reason.
  template <class F>
  std::string failure(F&& f) {
    // Only DNSError is turned into a word. Another exception escapes and fails the test, so a
    // wrong error type is not mistaken for a failed lookup.
    try {
      f();
    } catch (const lookup::DNSError& e) {
      if (e.IsNotFound) return "notfound";
      if (e.IsTimeout) return "timeout";
      return e.Reason;
    }
    return "none";
  }
};

}  // namespace

TEST_F(Lookups, AnswersFromTheZones) {
  EXPECT_EQ(r.LookupNS(ctx, "b.test"), (std::vector<std::string>{"ns1.b.test.", "ns2.other.net."}));
  // The query's upper case still matches the zone's lower-case name, and the IPv4 address comes
  // before the IPv6 one.
  EXPECT_EQ(r.LookupHost(ctx, "PANEL.b.test"), (std::vector<std::string>{"192.0.2.10", "2001:db8::10"}));
  EXPECT_EQ(r.LookupHost(ctx, "v4.b.test"), (std::vector<std::string>{"192.0.2.11"}));
  EXPECT_EQ(r.LookupAddr(ctx, "192.0.2.25"), (std::vector<std::string>{"mail.b.test."}));
}

TEST_F(Lookups, Failures) {
  faults({{"servfail.b.test", "servfail"}, {"gone.b.test", "nxdomain"}, {"quiet.b.test", "silent"}});
  // A name missing from a held zone, a name outside the zones and a name without the wanted record
  // type all count as not found. SERVFAIL stays apart with its own reason, for NS and address
  // lookups alike. The lambdas only run in the loop below, after the faults are set.
  const std::pair<std::string, std::function<void()>> cases[] = {
      {"notfound", [&] { r.LookupHost(ctx, "nothing.b.test"); }},
      {"notfound", [&] { r.LookupHost(ctx, "elsewhere.example"); }},
      {"notfound", [&] { r.LookupHost(ctx, "txt.b.test"); }},  // the name holds no address
      {"notfound", [&] { r.LookupNS(ctx, "panel.b.test"); }},
      {"notfound", [&] { r.LookupHost(ctx, "gone.b.test"); }},
      {"notfound", [&] { r.LookupAddr(ctx, "192.0.2.26"); }},
      {lookup::kServerMisbehaving, [&] { r.LookupNS(ctx, "servfail.b.test"); }},
      {lookup::kServerMisbehaving, [&] { r.LookupHost(ctx, "servfail.b.test"); }},
      {"timeout", [&] { r.LookupHost(ctx, "quiet.b.test"); }},
  };
  for (const auto& [want, f] : cases) EXPECT_EQ(failure(f), want);
  // With nothing listening on port 1, the refusal is reported as such and not as a time-out.
  lookup::Resolver none({"127.0.0.1:1"}, 300ms);
  EXPECT_EQ(failure([&] { none.LookupNS(ctx, "b.test"); }), "connection refused");
}

TEST_F(Lookups, TheContextBoundsEveryLookup) {
  faults({{"*", "silent"}});
  // The resolver's own time-out is 5 s, so an end within 2 s can only come from the context's 300
  // ms.
  lookup::Resolver slow({sim.dns}, 5000ms);
  auto start = std::chrono::steady_clock::now();
  auto short_ = ctx.withTimeout(300ms);
  EXPECT_EQ(failure([&] { slow.LookupHost(short_, "panel.b.test"); }), "timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  try {
    slow.LookupNS(ctx.withTimeout(100ms), "b.test");
  } catch (const lookup::DNSError& e) {
    EXPECT_EQ(std::string(e.what()), "lookup b.test on " + sim.dns + ": i/o timeout");
  }
}

TEST(Resolver, NeedsItsServers) {
  // An empty server list is accepted here; the error comes with the first lookup.
  lookup::Resolver none({});
  EXPECT_THROW(none.LookupNS(Context::background(), "b.test"), std::exception);
}
