// The import page and the connection to a source: the page in every state
// of the session (not connected, connected with its plan, running,
// finished), connecting through the agent and disconnecting. The run's form
// and worker are in run.cpp.
#include <re2/re2.h>

#include <ctime>
#include <map>
#include <set>

#include "auth/password.h"
#include "base/strings.h"
#include "client/ops/import.h"
#include "web/core/owners.h"
#include "web/core/page.h"
#include "web/import/import.h"
#include "web/import/run.h"
#include "web/import/session.h"

namespace velqor::web {

namespace {

const std::string kBack = "/import";

// What the page shows, copied from the session under its lock.
struct importView {
  std::string Host, Fingerprint;
  std::shared_ptr<const da::Inventory> Inv;
  bool Running = false, Finished = false;
  std::vector<importLine> Log;
  std::vector<importTaskView> Tasks;
  std::vector<importPassword> Passwords;
  std::vector<std::string> PHPVersions;
  std::vector<store::User> Resellers;
  std::vector<bool> Exists;  // per inventory user
};

// The time of a log line: hours, minutes and seconds.
std::string hms(Time t) {
  auto secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return str::format("%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The badge of a log line.
nlohmann::json lineJSON(const importLine& l) {
  std::string badge = "info", cls;
  if (l.Level == "ok") badge = "ok", cls = "ok";
  else if (l.Level == "warn") badge = "note", cls = "warn";
  else if (l.Level == "fail") badge = "failed", cls = "error";
  return {{"Time", hms(l.At)}, {"Badge", badge}, {"BadgeClass", cls}, {"Text", l.Text}};
}

nlohmann::json taskJSON(const importTaskView& t) {
  std::string copied = humanBytes(t.Bytes);
  if (t.Total > 0) copied += " of " + humanBytes(t.Total);
  if (t.Files > 0) copied += ", " + std::to_string(t.Files) + (t.Files == 1 ? " file" : " files");
  std::string badge = "waiting", cls;
  if (t.State == "done") badge = "done", cls = "ok";
  else if (t.State == "failed") badge = "failed", cls = "error";
  else if (t.State == "running") badge = "copying", cls = "warn";
  return {{"Name", t.Name},   {"Kind", t.Kind},       {"Copied", copied},
          {"Badge", badge},   {"BadgeClass", cls},    {"Error", t.State == "failed" ? t.Error : ""}};
}

std::string domainKind(const da::Domain& d) {
  if (d.ProxyPort >= 1) return "app";
  return d.PHP ? "php" : "static";
}

// The preselected target of a source user: the reseller of its own name
// (its own account), else the reseller that made it, else the first one.
std::string preselect(const da::User& u, const std::vector<store::User>& resellers) {
  if (resellers.empty()) return "";
  for (const auto& r : resellers)
    if (r.Username == u.Name) return "self:" + r.ID;
  for (const auto& r : resellers)
    if (r.Username == u.Creator) return "under:" + r.ID;
  return "under:" + resellers.front().ID;
}

// The inventory's databases by owner, in inventory order.
using dbsByOwner = std::map<std::string, std::vector<const da::Database*>>;

nlohmann::json planUser(const dbsByOwner& owned, const da::User& u, bool exists,
                        const std::vector<store::User>& resellers, int64_t& domains, int64_t& mailboxes) {
  const auto target = preselect(u, resellers);
  auto options = nlohmann::json::array();
  for (const auto& r : resellers) {
    for (bool self : {false, true}) {
      importTarget t{r, self};
      auto v = t.value();
      options.push_back({{"Value", v},
                         {"Label", self ? r.Username + "'s own account" : "customer of " + r.Username},
                         {"Selected", v == target}});
    }
  }
  auto doms = nlohmann::json::array();
  int64_t mailboxesOf = 0;
  for (const auto& d : u.Domains) {
    int64_t mailBytes = 0;
    for (const auto& m : d.Mailboxes) mailBytes += m.Bytes;
    auto kind = domainKind(d);
    doms.push_back({{"Name", d.Name},
                    {"App", kind == "app"},
                    {"Port", d.ProxyPort},
                    {"PHP", kind == "php"},
                    {"Static", kind == "static"},
                    {"Web", humanBytes(d.WebBytes)},
                    {"MailCount", static_cast<int64_t>(d.Mailboxes.size())},
                    {"Mailboxes", d.Mailboxes.size() == 1 ? std::string("1 mailbox")
                                                          : std::to_string(d.Mailboxes.size()) + " mailboxes"},
                    {"MailSize", humanBytes(mailBytes)}});
    domains++;
    mailboxesOf += static_cast<int64_t>(d.Mailboxes.size());
  }
  mailboxes += mailboxesOf;
  auto dbs = nlohmann::json::array();
  if (auto it = owned.find(u.Name); it != owned.end())
    for (const auto* db : it->second)
      dbs.push_back({{"Name", db->Name}, {"Size", humanBytes(db->Bytes)}, {"PasswordKnown", !db->Password.empty()}});
  return {{"Name", u.Name},
          {"Exists", exists},
          {"Email", u.Email},
          {"Package", u.Package.empty() ? "–" : u.Package},
          {"QuotaMB", u.QuotaMB},
          // The sign-in keeps only hashes it can check; any other gets a new password.
          {"NewPassword", !RE2::FullMatch(u.Hash, auth::CryptHashPattern())},
          {"Creator", u.Creator},
          {"Field", "target_" + u.Name},
          {"Targets", options},
          {"Sites", doms},
          {"SystemMail", u.SystemMail > 0 ? humanBytes(u.SystemMail) : ""},
          {"NoMail", mailboxesOf == 0 && u.SystemMail <= 0},
          {"DBs", dbs}};
}

nlohmann::json viewJSON(const importView& v) {
  nlohmann::json j;
  j["Running"] = v.Running;
  j["Finished"] = v.Finished && !v.Running;
  j["Connected"] = v.Inv != nullptr;
  j["Host"] = v.Host;
  j["Fingerprint"] = v.Fingerprint;
  auto log = nlohmann::json::array();
  for (const auto& l : v.Log) log.push_back(lineJSON(l));
  j["AnyLog"] = !log.empty();
  j["Log"] = log;
  auto pw = nlohmann::json::array();
  for (const auto& p : v.Passwords) pw.push_back({{"Account", p.Account}, {"Password", p.Password}});
  j["AnyPasswords"] = !pw.empty();
  j["Passwords"] = pw;
  int64_t done = 0, failed = 0;
  auto tasks = nlohmann::json::array();
  for (const auto& t : v.Tasks) {
    if (t.State == "done") done++;
    if (t.State == "failed") failed++;
    tasks.push_back(taskJSON(t));
  }
  j["AnyTasks"] = !tasks.empty();
  j["Tasks"] = tasks;
  j["Done"] = done;
  j["Failed"] = failed;
  j["TaskCount"] = static_cast<int64_t>(v.Tasks.size());
  j["Started"] = v.Running || v.Finished;
  if (!v.Inv) return j;

  const auto& inv = *v.Inv;
  const auto sizes = inv.SourceSizes();
  j["Addresses"] = inv.Addresses.empty() ? std::string("unknown") : str::join(inv.Addresses, ", ");
  j["AnyWarnings"] = !inv.Warnings.empty();
  j["Warnings"] = inv.Warnings;
  dbsByOwner owned;
  for (const auto& db : inv.Databases) owned[db.Owner].push_back(&db);
  int64_t domains = 0, mailboxes = 0;
  auto plan = nlohmann::json::array();
  for (size_t i = 0; i < inv.Users.size(); ++i)
    plan.push_back(planUser(owned, inv.Users[i], v.Exists[i], v.Resellers, domains, mailboxes));
  j["Plan"] = plan;
  j["UserCount"] = static_cast<int64_t>(inv.Users.size());
  j["DomainCount"] = domains;
  j["MailboxCount"] = mailboxes;
  j["Mail"] = humanBytes(sizes.Mail);
  j["Web"] = humanBytes(sizes.Web);
  j["DB"] = humanBytes(sizes.DB);
  j["NoResellers"] = !v.Running && v.Resellers.empty();
  j["PlanForm"] = !v.Running && !v.Resellers.empty();
  auto php = nlohmann::json::array();
  for (size_t i = 0; i < v.PHPVersions.size(); ++i)
    php.push_back({{"Version", v.PHPVersions[i]}, {"Selected", i + 1 == v.PHPVersions.size()}});
  j["PHPVersions"] = php;
  if (!inv.StartPage.empty())
    j["StartPage"] = {{"Of", inv.StartPageOf}, {"Size", humanBytes(static_cast<int64_t>(inv.StartPage.size()))}};
  j["RunLabel"] = v.Finished ? "Run again" : "Start the import";
  return j;
}

void importPage(Page& p) {
  auto& st = importSession(p.s);
  importView v;
  {
    std::lock_guard lk(st.mu);
    v.Host = st.Host;
    v.Fingerprint = st.Fingerprint;
    v.Inv = st.Inv;
    v.Running = st.Running;
    v.Finished = st.Finished;
    v.Log = st.Log;
    v.Tasks = st.Tasks;
    v.Passwords = st.Passwords;
  }
  if (v.Inv) {
    v.PHPVersions = phpVersions(p);
    // One read of every account gives both the resellers and which source
    // names are taken here (a user name matches exactly, as a login would).
    const auto accounts = importAccounts(p.s, p.ctx());
    v.Resellers = resellers(accounts);
    std::set<std::string> names;
    for (const auto& a : accounts) names.insert(a.Username);
    v.Exists.reserve(v.Inv->Users.size());
    for (const auto& u : v.Inv->Users) v.Exists.push_back(names.count(u.Name) > 0);
  }
  // A page that lists generated passwords stays out of every cache, as one
  // that reloads itself while a run goes.
  if (v.Running || !v.Passwords.empty()) p.noStore();
  p.render("import", "Import from DirectAdmin", viewJSON(v));
}

bool running(const Server& s) {
  auto& st = importSession(s);
  std::lock_guard lk(st.mu);
  return st.Running;
}

// Tells the agent to drop a connection; its outcome does not matter to the
// caller, and the request may be gone by then.
void closeJob(Page& p, const std::string& job) {
  try {
    client::ImportClose(p.agent(), p.ctx().detached(), {.Job = job});
  } catch (const std::exception& e) {
    p.warn("import.close", e);
  }
}

void importConnect(Page& p) {
  if (running(p.s)) return p.fail(kBack, "An import is running.");
  client::ImportConnectRequest req;
  req.Host = std::string(str::trimSpace(p.form("host")));
  auto port = std::string(str::trimSpace(p.form("port")));
  if (port.empty()) port = "22";
  // A text that is not a number goes as 0: the agent judges it.
  int64_t n = 0;
  req.Port = str::parseInt64(port, n) && n >= 0 && n <= 65535 ? n : 0;
  req.User = std::string(str::trimSpace(p.form("user")));
  if (req.User.empty()) req.User = "root";
  req.Password = p.form("password");

  client::ImportConnectReply conn;
  try {
    conn = client::ImportConnect(p.agent(), p.ctx(), req);
  } catch (const std::exception& e) {
    p.warn("import.connect", e);
    return p.fail(kBack, "Could not sign in to the source: " + daemonMessage(e));
  }
  std::optional<da::Inventory> read;
  try {
    read = client::ImportScan(p.agent(), p.ctx(), {.Job = conn.Job});
  } catch (const std::exception& e) {
    p.warn("import.scan", e);
    closeJob(p, conn.Job);
    return p.fail(kBack, "Could not read the source: " + daemonMessage(e));
  }
  if (!read) {
    closeJob(p, conn.Job);
    return p.fail(kBack, "The source's inventory could not be read.");
  }
  auto inv = std::make_shared<const da::Inventory>(std::move(*read));

  // The state is replaced under the lock only when no run has started while
  // the agent read the source: that run's worker owns the session then, and
  // the new connection is dropped. A connection held before is dropped when
  // the new one replaces it. A handle the agent gave again is never dropped:
  // it is the one in use.
  auto& st = importSession(p.s);
  std::string drop;
  bool refused = false;
  {
    std::lock_guard lk(st.mu);
    if (st.Running) {
      refused = true;
      if (conn.Job != st.Job) drop = conn.Job;
    } else {
      if (st.Job != conn.Job) drop = st.Job;
      st.reset();
      st.Job = conn.Job;
      st.Host = req.Host;
      st.Fingerprint = conn.Fingerprint;
      st.Inv = inv;
    }
  }
  if (!drop.empty()) closeJob(p, drop);
  if (refused) return p.fail(kBack, "An import is running.");
  p.audit("import.connect", "server", req.Host,
          {{"fingerprint", conn.Fingerprint}, {"users", static_cast<int64_t>(inv->Users.size())}});
  p.redirect(kBack);
}

void importClose(Page& p) {
  auto& st = importSession(p.s);
  std::string job;
  {
    std::lock_guard lk(st.mu);
    if (st.Running) return p.fail(kBack, "The import is still running.");
    job = st.Job;
    st.reset();
  }
  if (!job.empty()) closeJob(p, job);
  p.ok(kBack, "Disconnected from the source.");
}

}  // namespace

void importRoutes(Routes& m) {
  m.page("GET /import", {"admin"}, importPage);
  m.page("POST /import/connect", {"admin"}, importConnect);
  m.page("POST /import/run", {"admin"}, importRun);
  m.page("POST /import/close", {"admin"}, importClose);
}

}  // namespace velqor::web
