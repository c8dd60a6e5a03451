// Given passwords, remote networks, dump formats and the push records.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dbengine/dbengine.h"

using namespace velqor;

namespace {

// The error text of f, "" when it passes.
template <class F>
std::string refusal(F&& f) {
  try {
    f();
    return "";
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, dbengine::ErrInvalidRequest)) << e.what();
    return e.what();
  }
}

}  // namespace

TEST(DatabasePasswords, LettersAndDigits16To64) {
  const std::string msg = "invalid database request: password must be 16-64 letters and digits";
  struct Case {
    std::string password, error;
  };
  const Case cases[] = {
      {std::string(15, 'a'), msg},
      {std::string(16, 'a'), ""},
      {"AbcdEFGH12345678xyz", ""},
      {std::string(64, 'Z'), ""},
      {std::string(65, '9'), msg},
      {"abcdefghijklmno-", msg},
      {"abcdefghijklmno_", msg},
      {"abcdefghijklmno ", msg},
      {"abcdefghijklmnö1", msg},
      {"", msg},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal([&] { dbengine::CheckPassword(c.password); }), c.error) << c.password;
}

TEST(RemoteNetworks, NormalisedOrRefused) {
  struct Case {
    std::string text, network, error;  // network on success, else the detail after the sentinel
  };
  const Case cases[] = {
      {"  203.0.113.7 \t", "203.0.113.7/32", ""},
      {"192.168.1.77/24", "192.168.1.0/24", ""},
      {"10.1.0.0/16", "10.1.0.0/16", ""},
      {"10.1.0.0/15", "", "\"10.1.0.0/15\" is too wide: at most a /16 (IPv4) or /48 (IPv6)"},
      {"2001:db8::/48", "2001:db8::/48", ""},
      {"2001:db8::/47", "", "\"2001:db8::/47\" is too wide: at most a /16 (IPv4) or /48 (IPv6)"},
      {"2001:DB8:5:1::/48", "2001:db8:5::/48", ""},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1/128", ""},
      {"2001:0:0:1::1", "2001:0:0:1::1/128", ""},
      {"2001:db8::102:304", "2001:db8::102:304/128", ""},
      // The longest run of zero groups is the one written as "::"; a single
      // zero group stays; host bits go on IPv6 too.
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1/128", ""},
      {"2001:db8:0:1:2:3:4:5", "2001:db8:0:1:2:3:4:5/128", ""},
      {"2001:db8:ab:cd:1::7/64", "2001:db8:ab:cd::/64", ""},
      {"203.0.113.255/30", "203.0.113.252/30", ""},
      {"010.1.1.1", "", "\"010.1.1.1\" is not an IP address or network"},
      {"10.1.1.00", "", "\"10.1.1.00\" is not an IP address or network"},
      {"2001:db8::1%eth0", "2001:db8::1/128", ""},
      {"127.0.0.1", "", "\"127.0.0.1\" cannot be used"},
      {"127.5.0.0/16", "", "\"127.5.0.0/16\" cannot be used"},
      {"::1", "", "\"::1\" cannot be used"},
      {"224.0.0.1", "", "\"224.0.0.1\" cannot be used"},
      {"ff02::1", "", "\"ff02::1\" cannot be used"},
      {"fe80::1", "", "\"fe80::1\" cannot be used"},
      {"fe80::1%eth0", "", "\"fe80::1%eth0\" cannot be used"},
      {"169.254.1.1", "", "\"169.254.1.1\" cannot be used"},
      {"0.0.0.0/0", "", "\"0.0.0.0/0\" cannot be used"},
      {"1.2.3.4/0", "", "\"1.2.3.4/0\" cannot be used"},
      {"::/0", "", "\"::/0\" cannot be used"},
      {"::ffff:203.0.113.7", "", "\"::ffff:203.0.113.7\": write IPv4 addresses as such"},
      {"::ffff:cb00:7107", "", "\"::ffff:cb00:7107\": write IPv4 addresses as such"},
      {"203.0.113.7/33", "", "\"203.0.113.7/33\" is not an IP address or network"},
      {"2001:db8::/129", "", "\"2001:db8::/129\" is not an IP address or network"},
      {"192.168.01.1", "", "\"192.168.01.1\" is not an IP address or network"},
      {"10.0.0.0/8/8", "", "\"10.0.0.0/8/8\" is not an IP address or network"},
      {"10.0.0.0/", "", "\"10.0.0.0/\" is not an IP address or network"},
      {"10.0.0.0/+16", "", "\"10.0.0.0/+16\" is not an IP address or network"},
      {"2001:db8::1%eth0/128", "", "\"2001:db8::1%eth0/128\" is not an IP address or network"},
      {"203.0.113.7%eth0", "", "\"203.0.113.7%eth0\" is not an IP address or network"},
      {"2001:db8::1%", "", "\"2001:db8::1%\" is not an IP address or network"},
      {"db.example.com", "", "\"db.example.com\" is not an IP address or network"},
      {"1.2.3", "", "\"1.2.3\" is not an IP address or network"},
      {"256.1.1.1", "", "\"256.1.1.1\" is not an IP address or network"},
      {"", "", "\"\" is not an IP address or network"},
      {"\x01", "", "\"\\x01\" is not an IP address or network"},
  };
  for (const auto& c : cases) {
    std::string got;
    auto err = refusal([&] { got = dbengine::CheckRemoteCIDR(c.text).String(); });
    if (c.error.empty()) {
      EXPECT_EQ(err, "") << c.text;
      EXPECT_EQ(got, c.network) << c.text;
    } else {
      EXPECT_EQ(err, "invalid database request: " + c.error) << c.text;
    }
  }
}

TEST(DatabaseEngines, DumpFormatsAndRemoteEngines) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(dbengine::DumpFormat("mongodb"), (P{"application/gzip", ".archive.gz"}));
  for (const char* e : {"postgresql", "mysql", "oracle", ""})
    EXPECT_EQ(dbengine::DumpFormat(e), (P{"application/sql", ".sql"})) << e;
  EXPECT_EQ(dbengine::remoteCapableEngines, (std::vector<std::string>{"postgresql", "mysql"}));
  EXPECT_TRUE(dbengine::RemoteCapable("mysql"));
  EXPECT_FALSE(dbengine::RemoteCapable("mongodb"));
}

TEST(RemotePush, RecordsOnTheWire) {
  dbengine::RemoteEngine e{true,
                           {{"alice_shop", {}, {}},
                            {"alice_blog", {"203.0.113.0/24"}, {{"alice_ro", true}, {"alice_rw", false}}}}};
  EXPECT_EQ(nlohmann::json(e).dump(),
            R"({"enabled":true,"rules":[{"cidrs":[],"name":"alice_shop"},{"cidrs":["203.0.113.0/24"],"name":"alice_blog",)"
            R"("users":[{"name":"alice_ro","read_only":true},{"name":"alice_rw","read_only":false}]}]})");
  EXPECT_EQ(nlohmann::json(dbengine::RemoteEngine{}).dump(), R"({"enabled":false,"rules":null})");
}
