/*
 * Checks the password and the quota typed into a form and turns them into values ready to store.
 * Both functions answer through a result whose Problem is a message for the user, so a caller must
 * find it empty before using the other fields. A failure to make or hash a password becomes such a
 * message too, while a failed read of the owner only skips the disk check.
 */
#include "web/mail/mailrules.h"

#include "auth/password.h"
#include "base/strings.h"

namespace velqor::web {

namespace {
// Looser than the bcrypt limit: 100 bytes pass this bound and are then refused by the 72-byte
// check.
constexpr size_t kMaxMailPassword = 200;
}  // namespace

mailPasswordResult mailPassword(Page& p) {
  mailPasswordResult out;
  std::string pw = p.form("password");
  if (!pw.empty()) {
    auto min = p.s.minPassword(p.ctx());
    if (static_cast<int64_t>(pw.size()) < min || pw.size() > kMaxMailPassword) {
      out.Problem = "The password must be " + std::to_string(min) + "-" + std::to_string(kMaxMailPassword) +
                    " characters long (leave it empty to get one made).";
      return out;
    }
    // bcrypt reads only the first 72 bytes: a longer password would be cut
    // without a word, so it is refused, saying why.
    if (pw.size() > auth::kBcryptMaxBytes) {
      out.Problem = "The password can be at most 72 bytes long (a letter outside English takes two or more).";
      return out;
    }
    if (pw.find('\0') != std::string::npos) {
      out.Problem = "The password cannot contain a NUL character.";
      return out;
    }
  } else {
    try {
      pw = auth::GeneratePasswordString(20);
    } catch (const std::exception& e) {
      p.warn("make a password", e);
      out.Problem = "Could not make a password.";
      return out;
    }
  }
  // bcrypt at cost 11 runs 2048 rounds and is slow on purpose, so the database is let go before
  // it.
  p.releaseDB();
  try {
    out.Hash = auth::BcryptHash(pw, 11);
  } catch (const std::exception& e) {
    p.warn("hash a password", e);
    out.Problem = "Could not protect the password.";
    return out;
  }
  out.Password = std::move(pw);
  return out;
}

mailQuotaResult mailQuota(const Server& s, const Context& ctx, const std::string& ownerID, const std::string& text) {
  mailQuotaResult out;
  std::string t(str::trimSpace(text));
  if (t.empty()) t = "0";
  auto n = atoiRange(t, 0, 1048576);
  if (!n) {
    out.Problem = "The quota must be a whole number of MB.";
    return out;
  }
  out.MB = *n;
  std::optional<store::User> owner;
  try {
    owner = s.store().UserByID(ctx, ownerID);
  } catch (const std::exception& e) {
    // Without the owner no disk limit is known to check against.
    if (!is(e, store::ErrNotFound)) s.logger().warn("read mailbox owner", {{"err", e}});
    return out;
  }
  // Only a customer with a positive DiskMB has a cap: 5000 MB is refused against a DiskMB of 2000
  // and accepted against 0.
  if (owner->Role != "customer" || owner->DiskMB <= 0) return out;
  if (out.MB > owner->DiskMB)
    out.Problem = "The quota cannot be more than the owner's disk space (" + std::to_string(owner->DiskMB) + " MB).";
  return out;
}

}  // namespace velqor::web
