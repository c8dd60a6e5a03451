// The import run: see run.h.
#include "web/import/run.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/strings.h"
#include "client/ops/databases.h"
#include "client/ops/import.h"
#include "web/core/owners.h"
#include "web/core/page.h"
#include "web/import/accounts.h"
#include "web/import/steps.h"
#include "web/mail/maildns.h"

namespace velqor::web {

namespace {

const std::string kBack = "/import";

// One element of the copy's payload: a task and the account that receives it.
using daemonTask = client::ImportCopyTask;

// Copies go to the agent mail first, then databases, then files; a kind
// the panel does not know ranks with mail.
int kindRank(const std::string& kind) {
  // The rank only orders kinds against each other. The run sorts with a stable sort, so tasks of
  // one kind keep the order in which the steps returned them: files, mail A, mysql, mail B becomes
  // mail A, mail B, mysql, files.
  if (kind == "mysql") return 1;
  if (kind == "files") return 2;
  return 0;
}

// The name of a reported task on the page.
std::string taskName(const client::ImportTaskStatus& t) {
  // A mail task with an empty Local stands for the account's own mailbox and is named after the
  // user, since there is no address to show.
  if (t.Kind == "mail") return t.Local.empty() ? t.User + "'s own mailbox" : t.Local + "@" + t.Domain;
  if (t.Kind == "mysql") return t.DB;
  if (t.Kind == "files") return t.Source;
  return t.Dest;
}

// The end of every run, however the worker ends.
void finish(importState& imp) {
  std::lock_guard lk(imp.mu);
  imp.Running = false;
  imp.Finished = true;
}

// Makes the accounts and what they own first, then hands over the copy and follows it. It may
// return early or throw at any point, because runImport marks the run finished in both cases.
void work(const Server& s, const Context& ctx, const std::string& job, const da::Inventory& inv,
          const importOptions& o, const importSteps& steps) {
  auto& imp = importSession(s);
  std::vector<std::string> engines;
  try {
    // A failure here is only logged. The run goes on with an empty engine list, which importUser
    // and the database step then receive.
    engines = client::DBEngines(s.requireAgent(), ctx).Engines;
  } catch (const std::exception& e) {
    s.logger().warn("db.engines", {{"err", e}});
  }
  std::vector<std::string> php;
  if (!o.PHP.empty()) php.push_back(o.PHP);

  // Everything below walks the inventory and asks this, so a posted user name that the inventory
  // lacks has no effect.
  auto ticked = [&](const da::User& u) { return o.Users.count(u.Name) > 0; };
  importNeeds needs;
  // The needs of all ticked users are gathered per package before the first account is made,
  // because importUser is given the entry of the whole package. Two users on the same package
  // therefore both count before either is created. Self users are left out, as no account is made
  // for them. Targets.at throws for a missing name, so each ticked inventory user must have a
  // target.
  for (const auto& u : inv.Users)
    if (ticked(u) && !o.Targets.at(u.Name).Self) mergeNeeds(needs, u.Package, importUsage(inv.Databases, u));

  if (o.StartPage && !inv.StartPage.empty()) {
    try {
      s.store().SetSetting(ctx, "start_page", inv.StartPage);
      imp.add(s.now(), "ok", "New sites start with %s's page (Accounts > Start page).", inv.StartPageOf.c_str());
    } catch (const std::exception& e) {
      imp.add(s.now(), "fail", "The start page could not be stored: %s", e.what());
    }
  }

  // Holds only users that really got an account here. A user that is not ticked, or whose account
  // could not be made, has no entry, and the database loop passes over its databases.
  std::map<std::string, store::User> owners;  // source user name -> the account that takes its data
  std::vector<da::Task> tasks;
  for (const auto& u : inv.Users) {
    if (!ticked(u)) continue;
    const auto& t = o.Targets.at(u.Name);
    std::optional<store::User> owner;
    if (t.Self) {
      imp.add(s.now(), "info", "%s: its domains go to the reseller %s itself.", u.Name.c_str(),
                t.Reseller.Username.c_str());
      owner = t.Reseller;
    } else {
      owner = importUser(s, ctx, php, engines, u, t.Reseller, needs[u.Package]);
      if (!owner) continue;
    }
    owners[u.Name] = *owner;
    // The account must exist before this call, since the step creates things for it. Its tasks are
    // collected for now and sent later as one job.
    auto more = steps.domains(s, ctx, inv.Addresses, *owner, u, o);
    tasks.insert(tasks.end(), more.begin(), more.end());
  }

  if (o.Databases) {
    for (const auto& db : inv.Databases) {
      auto it = owners.find(db.Owner);
      if (it == owners.end()) continue;
      if (auto t = steps.database(s, ctx, engines, it->second, db)) tasks.push_back(*t);
    }
  }

  // Comes before the check for an empty task list, so that a run with nothing to copy still syncs
  // the mail set up above.
  syncMailQuietly(s, ctx);
  if (tasks.empty()) {
    imp.add(s.now(), "ok", "Done. Nothing to copy.");
    return;
  }

  std::stable_sort(tasks.begin(), tasks.end(),
                   [](const da::Task& a, const da::Task& b) { return kindRank(a.Kind) < kindRank(b.Kind); });
  std::map<std::string, std::string> parents;  // one lookup per account, not per task
  client::ImportCopyRequest copy{.Job = job};
  copy.Tasks.reserve(tasks.size());
  for (const auto& t : tasks) {
    daemonTask dt{.Task = t};
    // A task whose User has no entry in owners is still sent, with Owner and Parent left as they
    // are by default.
    if (auto it = owners.find(t.User); it != owners.end()) {
      dt.Owner = it->second.Username;
      // try_emplace reports fresh only for the first task of a user, so three tasks of one user
      // cost a single parentName call and the later two reuse the stored name.
      auto [p, fresh] = parents.try_emplace(t.User);
      if (fresh) p->second = parentName(s, ctx, it->second);
      dt.Parent = p->second;
    }
    copy.Tasks.push_back(std::move(dt));
  }
  try {
    client::ImportCopy(s.requireAgent(), ctx, copy);
  } catch (const std::exception& e) {
    imp.add(s.now(), "fail", "The copy could not start: %s", daemonMessage(e).c_str());
    return;
  }
  imp.add(s.now(), "info", "Copying %zu folders and databases from the source.", tasks.size());

  for (;;) {
    // The server's going ends the wait (and the run) at once.
    if (!ctx.sleep(kImportPoll)) return;
    client::ImportStatusReply got;
    try {
      // One failed status call ends the following of the copy; it is not tried again at the next
      // poll.
      got = client::ImportStatus(s.requireAgent(), ctx, {.Job = job});
    } catch (const std::exception& e) {
      imp.add(s.now(), "fail", "Lost the copy's status: %s", daemonMessage(e).c_str());
      return;
    }
    // The list is built without the mutex, which is then held just for the assignment. Each reply
    // replaces the whole list on the page, and views stays filled because the closing summary
    // counts it.
    std::vector<importTaskView> views;
    views.reserve(got.Tasks.size());
    size_t failed = 0;
    for (const auto& t : got.Tasks) {
      if (t.State == "failed") failed++;
      views.push_back({t.Kind, taskName(t), t.State, t.Error, t.Files, t.Bytes, t.Total});
    }
    {
      std::lock_guard lk(imp.mu);
      imp.Tasks = views;
    }
    if (got.Running) continue;
    // Uses the counts of the last reply alone, since failed starts at zero in every round. With 5
    // tasks of which 2 failed, the line reads "2 of 5 failed".
    if (failed == 0)
      imp.add(s.now(), "ok", "The copy is over: %zu of %zu done.", views.size(), views.size());
    else
      imp.add(s.now(), "warn", "The copy is over: %zu of %zu failed (see the list).", failed, views.size());
    return;
  }
}

}  // namespace

const importSteps& defaultImportSteps() {
  // Built on the first call and shared by all later runs. The returned reference stays valid
  // because the object is static.
  static const importSteps steps{importDomains, importDatabase};
  return steps;
}

// Catches everything so that finish is always reached; otherwise Running would stay true and
// importRun would refuse every later run.
void runImport(const Server& s, const Context& ctx, const std::string& job,
               const std::shared_ptr<const da::Inventory>& inv, const importOptions& o, const importSteps& steps) {
  auto& imp = importSession(s);
  try {
    work(s, ctx, job, *inv, o, steps);
  } catch (const std::exception& e) {
    imp.add(s.now(), "fail", "The import stopped: %s", e.what());
  } catch (...) {
    imp.add(s.now(), "fail", "The import stopped: %s", "an unknown fault");
  }
  finish(imp);
}

void importRun(Page& p) {
  auto& imp = importSession(p.s);
  // Held from this check until Running is set, so two posts at the same moment cannot both start a
  // run. Every refusal in between unlocks before it answers. Nothing in this stretch may call
  // imp.add, which locks the same mutex.
  std::unique_lock lk(imp.mu);
  if (!imp.Inv || imp.Running) {
    lk.unlock();
    return p.fail(kBack, "Connect to the source first.");
  }
  importOptions o;
  o.PHP = p.form("php");
  o.CopyMail = !p.form("copy_mail").empty();
  o.CopyFiles = !p.form("copy_files").empty();
  o.Databases = !p.form("databases").empty();
  o.StartPage = !p.form("start_page").empty();
  if (const auto* users = p.r.form.list("user")) o.Users.insert(users->begin(), users->end());

  // If the accounts cannot be read this list is empty, and any ticked user is then refused below
  // for want of a target.
  const auto targets = resellers(importAccounts(p.s, p.ctx()));
  for (const auto& u : imp.Inv->Users) {
    if (!o.Users.count(u.Name)) continue;
    // The posted value is never parsed. It is compared with the values built from the current
    // resellers, so for a reseller with id 7 only "self:7" and "under:7" match, and an id that is
    // not in the list is refused.
    const auto value = p.form("target_" + u.Name);
    std::optional<importTarget> target;
    for (const auto& r : targets)
      for (bool self : {false, true})
        if (importTarget t{r, self}; t.value() == value) target = t;
    if (!target) {
      lk.unlock();
      return p.fail(kBack, "Choose the reseller " + u.Name + " goes to (make a reseller first if there is none).");
    }
    o.Targets.emplace(u.Name, *target);
  }
  if (!o.PHP.empty()) {
    auto installed = phpVersions(p);
    if (std::find(installed.begin(), installed.end(), o.PHP) == installed.end()) {
      lk.unlock();
      return p.fail(kBack, "Choose an installed PHP version.");
    }
  }
  // Log and Tasks start afresh for each run, while Passwords is kept, so those made by earlier
  // runs remain on the page.
  imp.Running = true;
  imp.Finished = false;
  imp.Log.clear();
  imp.Tasks.clear();
  // Copied while the lock is held, because a reset may clear the session's own fields once it is
  // released.
  const auto job = imp.Job, host = imp.Host;
  const auto inv = imp.Inv;
  lk.unlock();

  p.audit("import.run", "server", host,
          {{"users", static_cast<int64_t>(o.Users.size())},
           {"copy_mail", o.CopyMail},
           {"copy_files", o.CopyFiles},
           {"databases", o.Databases}});
  // The run outlives the request; the server cancels and awaits it when it goes.
  try {
    // The job, inventory pointer and options are captured by value, as the locals here are gone
    // before the worker ends.
    p.s.background([&s = p.s, job, inv, o](const Context& ctx) { runImport(s, ctx, job, inv, o); });
  } catch (const std::exception& e) {
    // No worker: the run ends here, as it would have at its first fault.
    imp.add(p.s.now(), "fail", "The import stopped: %s", e.what());
    finish(imp);
  }
  p.redirect(kBack);
}

}  // namespace velqor::web
