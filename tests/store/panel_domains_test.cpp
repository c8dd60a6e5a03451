// Domains that may carry the panel's own name, and their certificate state.
#include <gtest/gtest.h>

#include "seed_rows.h"

using namespace velqor;
using namespace std::chrono;

namespace {

TEST(PanelDomains, ListAndCertificateState) {
  seed::DB db;
  auto a = db.user("amy", "customer");
  auto b = db.user("bob", "customer");
  auto zed = db.domain(a, "zed.test");
  db.domain(a, "sub.zed.test", zed);       // subdomain: never listed
  auto shop = db.domain(b, "Shop.test");   // listed in name order
  db.domain(b, "owned.test");
  db.domain(a, "panel.owned.test");        // a real domain takes the alias name
  auto& st = db.store();

  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& d : st.PanelDomains(db.ctx)) out.push_back(d.Name);
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"panel.owned.test", "Shop.test", "zed.test"}));

  auto find = [&](const std::string& id) {
    for (const auto& d : st.PanelDomains(db.ctx))
      if (d.ID == id) return d;
    throw std::runtime_error("missing " + id);
  };
  auto first = find(shop);
  EXPECT_EQ(first.UserID, b);
  EXPECT_EQ(first.CertStatus, "");
  EXPECT_FALSE(first.CertAttempt);
  EXPECT_FALSE(first.CertExpiry);

  auto expiry = sys_days{2027y / 3 / 1} + 12h + 30min + 15s + 123456us;
  st.SetPanelCert(db.ctx, shop, "active", "", expiry);
  auto ok = find(shop);
  EXPECT_EQ(ok.CertStatus, "active");
  EXPECT_EQ(ok.CertExpiry, expiry);
  ASSERT_TRUE(ok.CertAttempt);

  st.SetPanelCert(db.ctx, shop, "failed", "rate limited", std::nullopt);
  auto failed = find(shop);
  EXPECT_EQ(failed.CertStatus, "failed");
  EXPECT_EQ(failed.CertError, "rate limited");
  EXPECT_EQ(failed.CertExpiry, expiry);  // the certificate in use keeps its expiry
  EXPECT_GE(*failed.CertAttempt, *ok.CertAttempt);

  st.SetPanelCert(db.ctx, shop, "active", "", expiry + hours{24 * 90});
  EXPECT_EQ(find(shop).CertError, "");
  EXPECT_EQ(find(shop).CertExpiry, expiry + hours{24 * 90});

  st.SetPanelCert(db.ctx, "00000000-0000-0000-0000-000000000000", "active", "", std::nullopt);  // no row: no error
  EXPECT_ANY_THROW(st.SetPanelCert(db.ctx, shop, "expired", "", std::nullopt));                 // table check
}

}  // namespace
