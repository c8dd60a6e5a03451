// The API's DNS records and mailboxes: the zone as the agent keeps it, record
// sets changed on the agent (never those of the server itself), and the
// mailboxes of the store pushed with the whole mail configuration.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "auth/password.h"
#include "base/errors.h"
#include "base/strings.h"
#include "client/client.h"
#include "mail/rules.h"
#include "web/api/api.h"
#include "web/api/routes.h"
#include "web/core/page.h"
#include "web/core/presence.h"
#include "web/core/saga.h"
#include "web/dns/dns_ops.h"
#include "web/dns/dns_zones.h"
#include "web/mail/mail.h"
#include "web/mail/maildns.h"
#include "web/mail/mailrules.h"

namespace velqor::web {

namespace {

constexpr size_t kMaxMailPassword = 200;

// The path's {domain} lower-cased, when a domain of the caller's scope has
// that name; nullopt otherwise (also when the lookup fails).
std::optional<std::string> apiZoneOf(Page& p) {
  auto domain = str::toLower(p.pathValue("domain"));
  auto all = p.bestEffort("read domain owners", [&] { return p.st().DomainOwners(p.ctx(), p.who().User); },
                          std::map<std::string, std::string>{});
  if (!all.count(domain)) return std::nullopt;
  return domain;
}

std::string textOf(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

void apiRecordsChange(Page& p, const std::string& op) {
  auto zone = apiZoneOf(p);
  if (!zone) return apiError(p.w, 404, "no such domain");
  std::vector<nlohmann::json> records;
  if (!apiDecode(p, {{"records", &records}})) return;
  if (records.empty() || records.size() > 100) return apiError(p.w, 400, "send 1 to 100 records");
  // The sets the server keeps in the zone (its SOA, the apex NS, the panel's
  // names) are the DNS page's alone: a token does not overwrite them either.
  for (const auto& r : records) {
    auto name = textOf(r, "name"), type = textOf(r, "type");
    if (lockedRecord(p.s, *zone, name, type, p.who().User))
      return apiError(p.w, 422, "the server keeps the record set " + name + " " + type + "; it cannot be changed here");
  }
  // Bounded as on the DNS page: a zone must stay small enough to be read.
  if (op == "dns.record.set")
    for (const auto& r : records)
      if (auto problem = recordDataProblem(textOf(r, "type"), textOf(r, "content")); !problem.empty())
        return apiError(p.w, 400, problem);
  try {
    // The objects go to the agent as they came: it reads and checks them.
    p.agent().Call(p.ctx(), op, nlohmann::json{{"domain", *zone}, {"records", records}});
  } catch (const std::exception& e) {
    p.warn(op, e);
    return apiError(p.w, 422, daemonMessage(e));
  }
  p.audit(op, "domain", *zone, {{"records", records.size()}});
  apiJSON(p.w, 200, nlohmann::json{{"records", records.size()}});
}

std::vector<store::MailAccount> sortedMailboxes(std::vector<store::MailAccount> list) {
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    return std::tie(a.Domain, a.LocalPart) < std::tie(b.Domain, b.LocalPart);
  });
  return list;
}

}  // namespace

void apiZone(Page& p) {
  auto zone = apiZoneOf(p);
  if (!zone) return apiError(p.w, 404, "no such domain");
  nlohmann::json doc;
  try {
    doc = p.agent().Call(p.ctx(), "dns.zone.get", nlohmann::json{{"domain", *zone}});
  } catch (const std::exception& e) {
    // Only the agent's 404 is a missing zone: a zone that cannot be read
    // (too large for the reply, the agent down) is a failure, not absent.
    if (ops::noZone(e)) return apiError(p.w, 404, "no zone on this server: " + daemonMessage(e));
    p.warn("read zone", e);
    return apiError(p.w, 502, "the zone could not be read: " + daemonMessage(e));
  }
  // The agent's document as it gave it (read into a value in between, so
  // its keys come out sorted).
  apiJSON(p.w, 200, doc);
}

void apiRecordsSet(Page& p) { apiRecordsChange(p, "dns.record.set"); }
void apiRecordsDelete(Page& p) { apiRecordsChange(p, "dns.record.delete"); }

void apiMailAccounts(Page& p) {
  const auto& me = p.who().User;
  if (!mayMail(me)) return apiError(p.w, 403, "your package has no mail");
  std::vector<store::MailAccount> list;
  try {
    list = sortedMailboxes(p.st().MailAccounts(p.ctx(), me));
  } catch (const std::exception& e) {
    return apiInternal(p, "list mailboxes", e, "could not list the mailboxes");
  }
  auto out = nlohmann::json::array();
  for (const auto& a : list) out.push_back({{"address", a.Address()}, {"quota_mb", a.QuotaMB}, {"owner", a.Owner}});
  apiJSON(p.w, 200, nlohmann::json{{"mailboxes", std::move(out)}});
}

void apiMailAccountCreate(Page& p) {
  const auto& me = p.who().User;
  if (!mayMail(me)) return apiError(p.w, 403, "your package has no mail");
  std::string address, password;
  int64_t quota = 0;
  if (!apiDecode(p, {{"address", &address}, {"password", &password}, {"quota_mb", &quota}})) return;
  address = str::toLower(str::trimSpace(address));
  auto at = address.find('@');
  try {
    mail::CheckAddress(address);
  } catch (const std::exception&) {  // the rule's refusal is the answer
    return apiError(p.w, 422, "not a valid address");
  }
  const std::string local = address.substr(0, at), domainName = address.substr(at + 1);
  auto domains = p.bestEffort("list mail domains", [&] { return p.st().MailDomains(p.ctx(), me); },
                              std::vector<store::MailDomain>{});
  const store::MailDomain* d = nullptr;
  for (const auto& x : domains)
    if (!d && x.Name == domainName && x.Enabled) d = &x;
  if (!d) return apiError(p.w, 422, "the domain has no mail here");
  if (quota < 0) return apiError(p.w, 422, "the quota cannot be negative");
  auto q = mailQuota(p.s, p.ctx(), d->UserID, std::to_string(quota));
  if (!q.Problem.empty()) return apiError(p.w, 422, q.Problem);
  const bool made = password.empty();
  if (!made) {
    auto min = p.s.minPassword(p.ctx());
    if (static_cast<int64_t>(password.size()) < min || password.size() > kMaxMailPassword)
      return apiError(p.w, 422, "the password must be " + std::to_string(min) + "-200 characters long");
    // bcrypt reads only the first 72 bytes and stops at a NUL: such a
    // password would be cut without a word, so it is refused, as on the
    // mailbox page.
    if (password.size() > auth::kBcryptMaxBytes)
      return apiError(p.w, 422, "the password can be at most 72 bytes long");
    if (password.find('\0') != std::string::npos)
      return apiError(p.w, 422, "the password cannot contain a NUL character");
  } else {
    try {
      // 20 characters of base64url: 120 random bits, as 15 random bytes give.
      password = auth::NewToken().text.substr(0, 20);
    } catch (const std::exception& e) {
      return apiInternal(p, "make a password", e, "could not make a password");
    }
  }
  std::string hash;
  p.releaseDB();
  try {
    hash = auth::BcryptHash(password, 11);
  } catch (const std::exception& e) {
    return apiInternal(p, "hash a password", e, "could not protect the password");
  }
  // On record with its row, as on the mail pages: a refused mailbox whose
  // undo cannot run now stays out of every push until the journal pass ran.
  std::string id;
  auto start = mailboxCreation(address);
  try {
    id = p.st().AddMailAccount(p.ctx(), d->UserID, d->ID, local, hash, q.MB, &start);
  } catch (const std::exception& e) {
    if (is(e, store::ErrLimit)) return apiError(p.w, 422, "the package limit is reached");
    if (is(e, store::ErrExists)) return apiError(p.w, 409, "the address exists already");
    return apiInternal(p, "add mailbox", e, "could not create the mailbox");
  }
  Change ch(p.s, start);
  try {
    pushOrUndo(
        p.s, p.ctx(), ch, [&](const Context& c) { syncMail(p.s, c); },
        [&](const Context& c) {
          p.st().DeleteMailAccount(c, id);
          syncMail(p.s, c);
        });
  } catch (const std::exception& e) {
    p.warn("mail sync", e);
    return apiError(p.w, 502, "the mail server did not accept the mailbox: " + daemonMessage(e));
  }
  p.audit("mail.account_create", "mail_account", id, {{"address", address}});
  ch.end();
  nlohmann::json out{{"address", address}, {"quota_mb", q.MB}};
  if (made) out["password"] = password;
  apiJSON(p.w, 201, out);
}

void apiMailAccountDelete(Page& p) {
  const auto& me = p.who().User;
  const auto want = str::toLower(p.pathValue("address"));
  auto list = p.bestEffort("list mailboxes", [&] { return p.st().MailAccounts(p.ctx(), me); },
                           std::vector<store::MailAccount>{});
  const store::MailAccount* a = nullptr;
  for (const auto& x : list)
    if (!a && x.Address() == want) a = &x;
  // The mail capability only here, after the search: a customer without
  // mail gets the same answer for every address.
  if (!a || !mayMail(me)) return apiError(p.w, 404, "no such mailbox");
  try {
    p.st().DeleteMailAccount(p.ctx(), a->ID);
  } catch (const std::exception& e) {
    return apiInternal(p, "delete mailbox", e, "could not delete the mailbox");
  }
  // The deletion stands; a mailbox the host still has is pushed away again
  // until the push succeeds (on record, so a restart does not forget it).
  const Server& srv = p.s;
  pushOrRetry(srv, p.ctx(), "mail.sync", [&srv](const Context& c) { syncMail(srv, c); });
  p.audit("mail.account_delete", "mail_account", a->ID, {{"address", want}});
  apiJSON(p.w, 200, nlohmann::json{{"deleted", want}});
}

}  // namespace velqor::web
