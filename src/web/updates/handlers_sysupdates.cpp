// The server's operating-system packages: the upgradable list (kept from the
// last check, refreshed daily), the installation of all of them and its
// progress, log and pending restart. Listing, installing and restarting are
// the agent's work; the panel keeps only the last list in memory.
#include <mutex>

#include "base/strings.h"
#include "client/ops/system.h"
#include "web/core/page.h"
#include "web/updates/sysupdates.h"
#include "web/updates/updates.h"

namespace velqor::web {

namespace {

// What the last check found. Held only to copy values: no agent call runs
// under mu.
struct sysUpdateState {
  std::mutex mu;
  // A failed check leaves this list as it was and sets Error, so an old list and a new error can
  // stand side by side.
  std::vector<client::SystemPackage> Packages;
  Time Checked{};  // zero: no check yet, or the list is to be read again
  std::string Error;
};

}  // namespace

// A failed agent call is not thrown on: the outcome goes into the shared state, where callers read
// Error afterwards. When two checks overlap, the one that stores last wins.
void checkSysUpdates(const Server& s, const Context& ctx, bool refresh) {
  std::optional<client::SystemUpdatesCheckReply> got;
  std::string err;
  try {
    got = client::SystemUpdatesCheck(s.requireAgent(), ctx, {.Refresh = refresh});
  } catch (const std::exception& e) {
    s.logger().warn("system updates check", {{"err", e}});
    err = daemonMessage(e);
  }
  auto& st = s.areaState<sysUpdateState>();
  std::lock_guard lk(st.mu);
  // Set after a failure too. sysUpdateDataOf checks whenever this is zero, so each page view would
  // otherwise repeat a failing call.
  st.Checked = s.now();
  if (!got) {
    st.Error = err;
    return;
  }
  st.Packages = std::move(got->Packages);
  st.Error.clear();
}

void RunSysUpdateCheck(const Server& s, const Context& ctx) {
  if (!ctx.sleep(std::chrono::minutes(5))) return;
  for (;;) {
    checkSysUpdates(s, ctx, true);
    // The wait starts when the check has ended: one that takes 10 minutes puts the next start 24
    // hours and 10 minutes after its own. A false from sleep ends the job.
    if (!ctx.sleep(std::chrono::hours(24))) return;
  }
}

namespace {

const std::string kBack = "/system-updates";

// A copy of the shared state together with the agent's live status, so the page is built without
// holding the lock.
struct sysUpdateData {
  std::vector<client::SystemPackage> Packages;
  int64_t Security = 0;
  Time Checked{};
  std::string Error;
  client::SystemUpdatesStatusReply Status;  // Running, Known, Outcome, Log, Reboot
};

void to_json(nlohmann::json& j, const sysUpdateData& d) {
  auto pkgs = nlohmann::json::array();
  for (const auto& p : d.Packages)
    pkgs.push_back({{"Name", p.Name}, {"From", p.From}, {"To", p.To}, {"Suite", p.Suite}, {"Security", p.Security}});
  const auto& st = d.Status;
  const auto& o = st.Outcome;
  auto n = std::to_string(d.Packages.size());
  // With 12 packages, 3 of them marked as security, the label is "Install 12 updates (3
  // security)"; with none marked the bracket is left out.
  std::string install = "Install " + n + " updates";
  if (d.Security > 0) install += " (" + std::to_string(d.Security) + " security)";
  // Zero times become empty strings. Finished also needs Known, so a time without a known outcome
  // is not shown.
  j = {{"Packages", pkgs},
       {"Any", !d.Packages.empty()},
       {"Checked", d.Checked == Time{} ? "" : fmtTime(d.Checked)},
       {"Unchecked", d.Checked == Time{}},
       {"Error", d.Error},
       {"Running", st.Running},
       {"Started", o.Started == Time{} ? "" : fmtTime(o.Started)},
       {"Finished", st.Known && o.Finished != Time{} ? fmtTime(o.Finished) : ""},
       {"Failed", !o.Error.empty()},
       {"OutcomeError", o.Error},
       {"Count", o.Packages},
       {"Log", st.Log},
       {"Reboot", st.Reboot.Required},
       {"Waiting", str::join(st.Reboot.Packages, ", ")},
       {"InstallLabel", install},
       {"InstallConfirm",
        "Install " + n + " updates now? Services restart one by one as their packages are replaced."}};
}

// The lock is taken twice, with the check between, because checkSysUpdates locks the same mutex
// and std::mutex must not be locked again by its holder.
sysUpdateData sysUpdateDataOf(Page& p) {
  auto& st = p.s.areaState<sysUpdateState>();
  bool unchecked;
  {
    std::lock_guard lk(st.mu);
    unchecked = st.Checked == Time{};
  }
  // Runs on the first view after a start and again after an installation was started, without
  // asking for the package sources to be read anew.
  if (unchecked) checkSysUpdates(p.s, p.ctx(), false);
  sysUpdateData d;
  {
    std::lock_guard lk(st.mu);
    d.Packages = st.Packages;
    d.Checked = st.Checked;
    d.Error = st.Error;
  }
  for (const auto& pkg : d.Packages)
    if (pkg.Security) ++d.Security;
  try {
    d.Status = client::SystemUpdatesStatus(p.agent(), p.ctx());
  } catch (const std::exception& e) {
    p.warn("system.updates.status", e);
    // The page is still shown without a status; the list and its error do not depend on this call.
    d.Status = {};
  }
  return d;
}

void sysUpdatePage(Page& p) { p.show("system_updates", "System updates", sysUpdateDataOf(p)); }

void sysUpdateCheckPost(Page& p) {
  checkSysUpdates(p.s, p.ctx(), true);
  std::string err;
  size_t n = 0;
  {
    auto& st = p.s.areaState<sysUpdateState>();
    std::lock_guard lk(st.mu);
    err = st.Error;
    n = st.Packages.size();
  }
  // Error is tested before the count: after a failed check n still counts the older list and would
  // be reported as a fresh result.
  if (!err.empty()) return p.fail(kBack, "Could not check: " + err);
  if (n > 0) return p.ok(kBack, std::to_string(n) + " packages have a newer version.");
  p.ok(kBack, "Every package is up to date.");
}

void sysUpdateStartPost(Page& p) {
  try {
    client::SystemUpdatesStart(p.agent(), p.ctx());
  } catch (const std::exception& e) {
    p.warn("system.updates.start", e);
    return p.fail(kBack, "The installation did not start: " + daemonMessage(e));
  }
  size_t n = 0;
  {
    auto& st = p.s.areaState<sysUpdateState>();
    std::lock_guard lk(st.mu);
    // The count for the audit entry comes from the last list held here, not from the agent.
    n = st.Packages.size();
    // The installation makes the list outdated. Zero makes the next page view ask for it again;
    // until then the old packages stay in memory.
    st.Checked = Time{};
  }
  p.audit("system.updates.start", "system", "packages", {{"packages", n}});
  p.ok(kBack,
       "The updates are being installed. Services restart one by one as their packages are replaced; the panel may "
       "not answer for a moment.");
}

}  // namespace

void sysUpdateRoutesOf(Routes& m) {
  m.page("GET /system-updates", {"admin"}, sysUpdatePage);
  m.page("POST /system-updates/check", {"admin"}, sysUpdateCheckPost);
  m.page("POST /system-updates/start", {"admin"}, sysUpdateStartPost);
}

}  // namespace velqor::web
