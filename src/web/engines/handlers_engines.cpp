// The engines page and its changes: settings applied one by one in the
// agent's order, stopping at the first the agent refuses (those before it
// stay applied and audited), a restart, and the remote switch of the
// database area.
#include <charconv>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "client/ops/databases.h"
#include "dbengine/dbengine.h"
#include "web/core/page.h"
#include "web/databases/databases.h"
#include "web/engines/engines.h"

namespace velqor::web {

namespace {

// One engine as the page shows it: the agent's entry and two flags that enginesPage fills in. S
// has to stay the first member, since enginesPage initialises it by position and leaves both flags
// false.
struct engineStatus {
  client::DBEngineStatusEntry S;
  bool Remote = false;
  bool RemoteCapable = false;

  std::string Label() const {
    if (S.Engine == "postgresql") return "PostgreSQL";
    if (S.Engine == "mysql") return "MariaDB / MySQL";
    if (S.Engine == "mongodb") return "MongoDB";
    // An engine not named above keeps the agent's own name, so it still gets a label.
    return S.Engine;
  }
  bool Pending() const {
    for (const auto& x : S.Settings)
      if (x.Pending) return true;
    return false;
  }
};

// Builds the values the page template reads; the JSON library finds this function by its argument
// type when enginesData is converted. Conditions are worked out here as flags.
void to_json(nlohmann::json& j, const engineStatus& e) {
  const auto& s = e.S;
  nlohmann::json settings = nlohmann::json::array();
  for (const auto& x : s.Settings)
    settings.push_back({{"Name", x.Name},
                        {"Label", x.Label},
                        {"Unit", x.Unit},
                        {"Current", x.Current},
                        {"Restart", x.Restart},
                        {"SettingPending", x.Pending}});
  std::string confirm = "Restart " + e.Label() + "? Open connections are cut";
  if (s.Engine == "postgresql") confirm += ", including the panel's own (it reconnects)";
  confirm += ".";
  // Exactly one of Running, Stopped and Odd is true. A state such as "failed" is Odd, and
  // CanRestart stays true for it because only "inactive" rules a restart out.
  j = {{"Engine", s.Engine},
       {"Label", e.Label()},
       {"Service", s.Service},
       {"Active", s.Active},
       {"Running", s.Active == "active"},
       {"Stopped", s.Active == "inactive"},
       {"Odd", s.Active != "active" && s.Active != "inactive"},
       {"Version", s.Version},
       {"Error", s.Error},
       {"Available", s.Available},
       {"Connections", s.Connections},
       {"Databases", s.Databases},
       {"Settings", settings},
       {"AnySettings", s.Available && !s.Settings.empty()},
       {"NeedsRestart", e.Pending()},
       {"RemoteForm", s.Available && e.RemoteCapable},
       {"Remote", e.Remote},
       {"CanRestart", s.Active != "inactive"},
       {"Confirm", confirm}};
}

struct enginesData {
  std::vector<engineStatus> Engines;
};
void to_json(nlohmann::json& j, const enginesData& d) {
  j = {{"Engines", d.Engines}, {"Any", !d.Engines.empty()}};
}

// The engines as the agent reports them; on a failure `out` holds what was
// read before it and the failure is thrown.
std::vector<client::DBEngineStatusEntry> engineStatuses(Page& p, std::exception_ptr& err) {
  std::vector<client::DBEngineStatusEntry> out;
  try {
    // The list is filled through the reference, so entries added before an error are kept. The
    // error does not leave this function: it is stored in err for the caller to rethrow, and a
    // null err means the whole call succeeded.
    client::DBEngineStatus(p.agent(), p.ctx(), out);
  } catch (...) {
    err = std::current_exception();
  }
  return out;
}

void enginesPage(Page& p) {
  std::exception_ptr err;
  auto list = engineStatuses(p, err);
  // Rethrown only to get at the exception for the log. The page then goes on with the engines that
  // were read, while engineSettings gives up on the same failure.
  if (err) try {
      std::rethrow_exception(err);
    } catch (const std::exception& e) {
      p.log().error("engine status", {{"err", e}});
    }
  enginesData d;
  for (auto& s : list) {
    engineStatus e{std::move(s)};
    e.RemoteCapable = dbengine::RemoteCapable(e.S.Engine);
    // The remote setting is looked up only for an engine that can have remote access; for the
    // others the flag stays false without a lookup.
    e.Remote = e.RemoteCapable && remoteEnabled(p.s, p.ctx(), e.S.Engine);
    d.Engines.push_back(std::move(e));
  }
  p.show("engines", "Database engines", d);
}

// A whole number with an optional sign, nothing else.
bool parseWhole(const std::string& v, int64_t& out) {
  const char* b = v.data();
  const char* e = b + v.size();
  // std::from_chars takes a leading minus but no plus, so one plus is skipped by hand.
  if (b != e && *b == '+') ++b;
  // Refuses an empty value, a lone "+", "++5" and "+-5". "-5" passes, because b has not moved from
  // the start.
  if (b == e || *b == '+' || (b != v.data() && *b == '-')) return false;
  auto [ptr, ec] = std::from_chars(b, e, out);
  // Both tests are needed: ptr == e refuses trailing text as in "12MB", and ec refuses a number
  // too large for int64_t.
  return ec == std::errc() && ptr == e;
}

// Compares each posted field with the value the agent reports now and sends only those that
// differ. The agent's list decides which fields are read, so a posted name that is not among the
// engine's settings is ignored.
void engineSettings(Page& p) {
  std::exception_ptr err;
  auto list = engineStatuses(p, err);
  if (err) try {
      std::rethrow_exception(err);
    } catch (const std::exception& e) {
      p.warn("engine status", e);
      return p.fail("/engines", "The server did not answer: " + daemonMessage(e));
    }
  const auto engine = p.pathValue("engine");
  // Points into list, which must stay unchanged until the loop over the settings is done.
  const client::DBEngineStatusEntry* st = nullptr;
  for (const auto& s : list)
    if (s.Engine == engine) {
      st = &s;
      break;
    }
  if (!st || !st->Available) return p.notFound();
  std::vector<std::string> changed;
  for (const auto& x : st->Settings) {
    const auto v = std::string(str::trimSpace(p.form(x.Name)));
    // A field left blank means "keep the value", not zero.
    if (v.empty()) continue;
    auto current = x.Current;
    // The agent's value may carry its unit while the form takes a bare number: with unit "MB",
    // "128MB" becomes "128", and a posted "128" counts as unchanged.
    if (!x.Unit.empty() && current.ends_with(x.Unit)) current.resize(current.size() - x.Unit.size());
    // This compares text, not numbers, so "+128" against "128" is still sent.
    if (v == current) continue;
    int64_t value = 0;
    // Each field is checked only when its turn comes. A bad number in the third one ends the
    // request after changes to the first two have been applied.
    if (!parseWhole(v, value)) return p.fail("/engines", x.Label + ": enter a whole number.");
    try {
      client::DBEngineSet(p.agent(), p.ctx(), {.Engine = engine, .Name = x.Name, .Value = value});
    } catch (const std::exception& e) {
      p.warn("engine setting", e);
      return p.fail("/engines", x.Label + ": " + daemonMessage(e));
    }
    // Audited right after its own change, since a later field may end the request early. "was"
    // keeps the unit that value lacks.
    p.audit("engine.set", "engine", engine, {{"name", x.Name}, {"value", value}, {"was", x.Current}});
    changed.push_back(x.Label);
  }
  if (changed.empty()) return p.ok("/engines", "Nothing changed.");
  std::string labels;
  for (const auto& l : changed) labels += (labels.empty() ? "" : ", ") + l;
  p.ok("/engines", "Saved: " + labels + ". Settings marked 'restart' take effect after a restart.");
}

void engineRestart(Page& p) {
  const auto engine = p.pathValue("engine");
  // The name comes from the path, and only these three reach the agent. An engine added to Label
  // needs adding here too before it can be restarted.
  if (engine != "postgresql" && engine != "mysql" && engine != "mongodb") return p.notFound();
  try {
    client::DBEngineRestart(p.agent(), p.ctx(), {.Engine = engine});
  } catch (const std::exception& e) {
    p.warn("engine restart", e);
    return p.fail("/engines", "Restart failed: " + daemonMessage(e));
  }
  p.audit("engine.restart", "engine", engine);
  p.ok("/engines", "Restarted " + engine + ".");
}

}  // namespace

// Each route names the admin role here, and the handlers above check no role themselves, so a new
// route needs the same list.
void engineRoutes(Routes& m) {
  m.page("GET /engines", {"admin"}, enginesPage);
  m.page("POST /engines/{engine}/settings", {"admin"}, engineSettings);
  m.page("POST /engines/{engine}/restart", {"admin"}, engineRestart);
  m.page("POST /engines/{engine}/remote", {"admin"}, engineRemote);
}

}  // namespace velqor::web
