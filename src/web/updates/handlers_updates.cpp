// The panel's own updates: the check (job and button), the Updates card of
// the Settings page, the start of an update and its status for the page
// script. Fetching, verifying, installing and rolling back are the agent's
// work; the panel keeps only what the last check found (updateState, which
// the layout's banner reads) and asks the agent for the rest each time.
#include <cctype>

#include "base/strings.h"
#include "client/ops/system.h"
#include "web/core/layout.h"
#include "web/core/page.h"
#include "web/updates/sysupdates.h"
#include "web/updates/updates.h"

namespace velqor::web {

bool webLink(const std::string& url) {
  std::string lower;
  for (char c : url.substr(0, 8)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string rest;
  if (lower.starts_with("https://")) rest = url.substr(8);
  else if (lower.starts_with("http://")) rest = url.substr(7);
  else return false;
  if (rest.empty() || rest[0] == '/') return false;
  // Refuses spaces, control characters and DEL anywhere in the link. As c is unsigned, bytes from
  // 0x80 up pass instead of counting as below the space.
  for (unsigned char c : url)
    if (c <= ' ' || c == 0x7f) return false;
  return true;
}

void checkUpdate(const Server& s, const Context& ctx) {
  std::optional<client::UpdateCheckReply> got;
  std::string err;
  try {
    got = client::UpdateCheck(s.requireAgent(), ctx);
  } catch (const std::exception& e) {
    s.logger().warn("update check", {{"err", e}});
    err = daemonMessage(e);
  }
  auto& u = s.areaState<updateState>();
  std::lock_guard lk(u.mu);
  // A failed check changes just Checked and Error; the versions found earlier stay and go on being
  // shown.
  u.Checked = s.now();
  if (!got) {
    u.Error = err;
    return;
  }
  u.Current = got->Current;
  u.Latest = got->Latest;
  u.Available = got->Available;
  u.NotesURL = got->NotesURL;
  u.Error.clear();
}

void RunUpdateCheck(const Server& s, const Context& ctx) {
  if (!ctx.sleep(std::chrono::minutes(2))) return;
  for (;;) {
    // checkUpdate records a failed agent call instead of throwing it, so the job goes on and tries
    // again a day later.
    checkUpdate(s, ctx);
    if (!ctx.sleep(std::chrono::hours(24))) return;
  }
}

namespace {

struct updateValues {
  std::string Current, Latest, NotesURL, Error;
  bool Available = false;
  Time Checked{};
};

updateValues copyState(const Server& s) {
  auto& u = s.areaState<updateState>();
  std::lock_guard lk(u.mu);
  // The order must match the declaration in updateValues: the first four are all strings, so
  // swapping two would still compile and show the wrong text.
  return {u.Current, u.Latest, u.NotesURL, u.Error, u.Available, u.Checked};
}

}  // namespace

// Agent calls that fail are logged and leave their part of the card at its defaults, so the
// Settings page can still be drawn.
nlohmann::json updateCard(const Server& s, const Context& ctx) {
  auto v = copyState(s);
  // Until a check has succeeded the state may hold no version, so the agent's ping supplies it. It
  // goes into the local copy alone; the shared state is not written.
  if (v.Current.empty() && s.hasAgent()) {
    try {
      v.Current = client::SystemPing(s.requireAgent(), ctx).Version;
    } catch (const std::exception& e) {
      s.logger().warn("updates card: system.ping", {{"err", e}});
    }
  }
  client::UpdateStatusReply st;
  if (s.hasAgent()) {
    try {
      st = client::UpdateStatus(s.requireAgent(), ctx);
    } catch (const std::exception& e) {
      s.logger().warn("updates card: update.status", {{"err", e}});
      st = {};
    }
  }
  const auto& o = st.Outcome;
  bool finished = st.Known && o.Finished != Time{};
  // UpToDate needs a known Latest, so the card does not claim it before a check has found one.
  // NotesURL comes from outside and is emptied unless webLink accepts it. Start is offered when a
  // version is available and no update runs.
  return {{"Current", v.Current},
          {"Latest", v.Latest},
          {"Available", v.Available},
          {"UpToDate", !v.Available && !v.Latest.empty()},
          {"NotesURL", webLink(v.NotesURL) ? v.NotesURL : ""},
          {"Checked", v.Checked == Time{} ? "" : fmtTime(v.Checked)},
          {"CheckError", v.Error},
          {"Running", st.Running},
          {"Finished", finished && !st.Running ? fmtTime(o.Finished) : ""},
          {"Failed", !o.Error.empty()},
          {"Error", o.Error},
          {"Updated", o.Error.empty() && o.Updated},
          {"Nothing", o.Error.empty() && !o.Updated},
          {"From", o.From},
          {"To", o.To},
          {"StepsError", finished && !st.Running ? o.StepsError : ""},
          {"Log", st.Log},
          {"Start", v.Available && !st.Running},
          {"StartConfirm", "Update Velqor to " + v.Latest +
                               " now? The panel restarts for a moment; a failed update is rolled back."}};
}

namespace {

const std::string kBack = "/settings#updates";

void updateCheckPost(Page& p) {
  checkUpdate(p.s, p.ctx());
  auto v = copyState(p.s);
  // Tested first because a failed check keeps the older Available and Latest, which the lines
  // below would report as just found.
  if (!v.Error.empty()) return p.fail(kBack, "Could not check for updates: " + v.Error);
  if (v.Available) return p.ok(kBack, "Velqor " + v.Latest + " is available (this server runs " + v.Current + ").");
  p.ok(kBack, "Velqor is up to date (" + v.Current + ").");
}

void updateStartPost(Page& p) {
  try {
    client::UpdateStart(p.agent(), p.ctx());
  } catch (const std::exception& e) {
    p.warn("update.start", e);
    return p.fail(kBack, "The update did not start: " + daemonMessage(e));
  }
  // Reached when the agent has accepted the start. The versions written to the audit log are those
  // of the last check, so they can be empty if none has succeeded.
  auto v = copyState(p.s);
  p.audit("update.start", "system", "velqor", {{"from", v.Current}, {"to", v.Latest}});
  p.ok(kBack, "The update is running. The panel restarts on the way: if the page stops answering, reload it in a minute.");
}

void updateStatusGet(Page& p) {
  try {
    auto st = client::UpdateStatus(p.agent(), p.ctx());
    apiJSON(p.w, 200, nlohmann::ordered_json{{"running", st.Running}});
  } catch (const std::exception& e) {
    p.warn("update.status", e);
    // A failed call must not look like running: false, which the page script could take for a
    // finished update.
    apiError(p.w, 503, "the daemon does not answer");
  }
}

}  // namespace

void updatesRoutes(Routes& m) {
  m.page("POST /settings/updates/check", {"admin"}, updateCheckPost);
  m.page("POST /settings/updates/start", {"admin"}, updateStartPost);
  m.page("GET /settings/updates/status", {"admin"}, updateStatusGet);
  // The system packages' routes are added here, so one call to updatesRoutes registers both areas.
  sysUpdateRoutesOf(m);
}

}  // namespace velqor::web
