// The due rules of mail certificates.
#include <gtest/gtest.h>

#include "mail/certs.h"

using namespace velqor::mail;
using namespace std::chrono;

namespace {

TEST(MailCertDue, ByStatusExpiryAndLastAttempt) {
  // A fixed time passed in as an argument, so the cases at the exact limits do not depend on the
  // clock.
  const Time now = sys_days{2026y / 12 / 17} + hours(10);
  const std::optional<Time> none;
  struct Case {
    std::string status;
    std::optional<Time> expiry, attempt;
    bool want;
    const char* why;
  };
  // An active certificate is due with less than 30 days left: at exactly 30 days it is not, one
  // second later it is. A failed one waits 12 hours from its last attempt, the twelfth included,
  // however far off its expiry is.
  const Case cases[] = {
      {"", none, none, true, "never tried"},
      {"", now + days(300), now, true, "never tried, whatever else the row holds"},
      {"active", now + days(29), now - days(60), true, "ends in 29 days"},
      {"active", now + days(30), none, false, "ends in exactly 30 days"},
      {"active", now + days(30) - seconds(1), none, true, "a second under 30 days"},
      {"active", now - days(1), none, true, "already ended"},
      {"active", none, none, false, "no recorded end"},
      {"failed", none, now - hours(11), false, "failed 11 hours ago"},
      {"failed", none, now - hours(12), true, "failed 12 hours ago"},
      {"failed", now + days(80), now - hours(13), true, "failed renewal of a valid certificate"},
      {"failed", none, none, true, "failed without a recorded attempt"},
  };
  for (const auto& c : cases) EXPECT_EQ(mailCertDue(c.status, c.expiry, c.attempt, now), c.want) << c.why;
}

}  // namespace
