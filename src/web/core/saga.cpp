// The logged end of a failed undo, the journal of changes in flight and its
// pass (see saga.h).
#include "web/core/saga.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "client/client.h"
#include "store/store.h"

namespace velqor::web {

void logUndoFailed(const Server& s, std::string_view what, const std::exception_ptr& pushErr,
                   const std::exception& undoErr) {
  s.logger().error("undo failed: store and host may disagree",
                   {{"what", what}, {"cause", pushErr}, {"err", undoErr}});
}

namespace {

// The journal entries of this process: those whose change runs now (the
// pass leaves them alone and pushes include their rows), and those that
// ended but could not be removed from the store yet (the pass removes them
// without resuming them).
struct journalState {
  std::mutex mu;
  std::set<std::string> live;   // guarded by mu
  std::set<std::string> ended;  // guarded by mu
  std::set<std::string> left;   // guarded by mu: left for the pass by this process (no call of theirs runs)
  // A change was left for the pass (its undo could not run): the pass runs
  // again soon rather than at its next minute.
  std::atomic<bool> soon{false};
};

journalState& journal(const Server& s) { return s.areaState<journalState>(); }

std::map<std::string, Resume>& resumes() {
  static std::map<std::string, Resume> table;
  return table;
}

}  // namespace

// --- Change

Change::Change(const Server& s, const Context& ctx, std::string change, std::string objectType, std::string objectID,
               std::string step, nlohmann::json data)
    : s_(s), change_(std::move(change)), step_(std::move(step)) {
  id_ = s.store().JournalBegin(ctx, change_, objectType, objectID, step_, data);
  auto& j = journal(s_);
  std::lock_guard lk(j.mu);
  j.live.insert(id_);
}

Change::Change(const Server& s, const store::JournalStart& written)
    : s_(s), id_(written.EntryID), change_(written.Change), step_(written.Step) {
  // Until here the entry was fresh and so not the pass's to take up (it
  // waits kJournalSettle); from here it is this request's.
  auto& j = journal(s_);
  std::lock_guard lk(j.mu);
  j.live.insert(id_);
}

Change::~Change() {
  if (!over_) {
    s_.logger().warn("change cut off; the journal pass takes it up", {{"change", change_}, {"step", step_}, {"entry", id_}});
    auto& j = journal(s_);
    std::lock_guard lk(j.mu);
    j.live.erase(id_);
  }
}

void Change::step(const std::string& name) {
  step_ = name;
  try {
    s_.store().JournalStep(Context::background(), id_, name);
  } catch (const std::exception& e) {
    s_.logger().warn("journal step", {{"change", change_}, {"step", name}, {"entry", id_}, {"err", e}});
  }
}

void Change::step(const std::string& name, const nlohmann::json& data) {
  s_.store().JournalStep(Context::background(), id_, name, data);
  step_ = name;
}

void Change::end() {
  if (over_) return;
  over_ = true;
  bool cleared = true;
  try {
    s_.store().JournalEnd(Context::background(), id_);
  } catch (const std::exception& e) {
    cleared = false;
    s_.logger().warn("journal end; the pass removes the entry", {{"change", change_}, {"entry", id_}, {"err", e}});
  }
  auto& j = journal(s_);
  std::lock_guard lk(j.mu);
  if (!cleared) j.ended.insert(id_);
  j.live.erase(id_);
}

void Change::leave(std::string_view what, const std::exception& why) {
  if (over_) return;
  over_ = true;
  s_.logger().error("change left for the journal pass",
                    {{"change", change_}, {"step", step_}, {"entry", id_}, {"what", what}, {"err", why}});
  auto& j = journal(s_);
  j.soon = true;
  std::lock_guard lk(j.mu);
  j.live.erase(id_);
  j.left.insert(id_);
}

// --- pushes after deletions

namespace {

// The kinds whose retry loop runs now, with the changes its push ends.
struct pendingRetries {
  std::mutex mu;
  std::map<std::string, std::vector<std::shared_ptr<Change>>> kinds;  // guarded by mu
};

}  // namespace

std::string pushOrRetry(const Server& s, const Context& ctx, const std::string& kind,
                        std::function<void(const Context&)> push) {
  std::shared_ptr<Change> ch;
  try {
    ch = std::make_shared<Change>(s, ctx, kind, "push", kind, "push");
  } catch (const std::exception& e) {
    // Without a store the push's state cannot be read either; it is tried
    // all the same, and retried in this process when it fails.
    s.logger().warn("journal", {{"what", kind}, {"err", e}});
  }
  try {
    push(ctx);
    if (ch) ch->end();
    return "";
  } catch (const std::exception& e) {
    s.logger().error("push after delete failed; retrying", {{"what", kind}, {"err", e}});
  }
  auto& pending = s.areaState<pendingRetries>();
  {
    std::lock_guard lk(pending.mu);
    auto [it, fresh] = pending.kinds.try_emplace(kind);
    if (ch) it->second.push_back(ch);
    if (!fresh) return " The server still has it; retrying.";
  }
  s.background([&s, &pending, kind, push = std::move(push)](const Context& task) {
    auto wait = std::chrono::seconds(2);
    bool done = false;
    for (;;) {
      if (!task.sleep(wait)) break;
      try {
        push(task);
        s.logger().info("push after delete went through", {{"what", kind}});
        done = true;
        break;
      } catch (const std::exception& e) {
        s.logger().error("push after delete failed; retrying", {{"what", kind}, {"err", e}});
      }
      wait = std::min<std::chrono::seconds>(wait * 2, std::chrono::minutes(5));
    }
    std::vector<std::shared_ptr<Change>> changes;
    {
      std::lock_guard lk(pending.mu);
      changes = std::move(pending.kinds[kind]);
      pending.kinds.erase(kind);
    }
    // Cut off by the server's end, the entries stay for the next start.
    if (done)
      for (auto& c : changes) c->end();
  });
  return " The server still has it; retrying.";
}

// --- the pass

void JournalPass::push(const std::string& kind, std::function<void(const Context&)> fn) {
  pushes_.try_emplace(kind, std::move(fn));
}

bool registerChange(const std::string& change, Resume resume) {
  resumes()[change] = std::move(resume);
  return true;
}

struct journalRun {
  static std::map<std::string, std::function<void(const Context&)>>& pushes(JournalPass& p) { return p.pushes_; }
};

JournalResult JournalOnce(const Server& s, const Context& ctx) {
  JournalResult res;
  auto& j = journal(s);
  auto& st = s.store();
  // Entries whose change ended while the store was away.
  std::set<std::string> ended;
  {
    std::lock_guard lk(j.mu);
    ended = j.ended;
  }
  for (const auto& id : ended) {
    st.JournalEnd(ctx, id);
    std::lock_guard lk(j.mu);
    j.ended.erase(id);
  }
  JournalPass pass;
  for (const auto& e : st.JournalEntries(ctx)) {
    if (ctx.done()) break;
    res.Entries++;
    {
      // One pass runs at a time; a change that runs in this process now is
      // its request's to end. The rows of what the pass resumes stay out of
      // pushes meanwhile (it only ever undoes creations).
      std::lock_guard lk(j.mu);
      if (j.live.count(e.ID) || j.ended.count(e.ID)) {
        res.Skipped++;
        continue;
      }
    }
    // Just after a crash the agent may still be working on the dead
    // process's call (making the account the undo would find missing): the
    // entry waits until its last step has settled.
    bool ours;
    {
      std::lock_guard lk(j.mu);
      ours = j.left.count(e.ID) > 0;
    }
    if (e.Fresh && !ours) {
      res.Settling++;
      continue;
    }
    auto it = resumes().find(e.Change);
    try {
      if (it == resumes().end()) throw Error("no way to resume a change " + e.Change);
      auto outcome = it->second(s, ctx, e, pass);
      store::AuditEntry a;
      a.Action = outcome == "finished" ? "journal.finish" : "journal.undo";
      a.TargetType = e.ObjectType;
      a.TargetID = e.ObjectID;
      a.Details = nlohmann::json{{"change", e.Change}, {"step", e.Step}, {"tries", e.Tries}};
      for (const auto& [k, v] : e.Data.items()) a.Details[k] = v;
      // The entry goes in the same breath as its audit line; an audit that
      // cannot be written leaves the entry, which the next run ends again.
      st.AddAudit(ctx, a);
      st.JournalEnd(ctx, e.ID);
      {
        std::lock_guard lk(j.mu);
        j.left.erase(e.ID);
      }
      res.Ended++;
      s.logger().info("journal: change " + outcome, {{"change", e.Change}, {"step", e.Step}, {"object", e.ObjectID}});
    } catch (const std::exception& err) {
      res.Left++;
      s.logger().warn("journal: change left for the next run",
                      {{"change", e.Change}, {"step", e.Step}, {"object", e.ObjectID}, {"err", err}});
      try {
        st.JournalFailed(ctx, e.ID, err.what());
      } catch (const std::exception&) {
        // The store is away: the count waits for the next run.
      }
    }
  }
  // The whole pushes the undone entries asked for, once each; one that
  // fails is on record and retried like any push after a deletion.
  for (auto& [kind, fn] : journalRun::pushes(pass)) pushOrRetry(s, ctx, kind, fn);
  return res;
}

void RunJournal(const Server& s, const Context& ctx) {
  using std::chrono::seconds;
  constexpr seconds kPeriod{60}, kSoon{5};
  auto& j = journal(s);
  seconds period{0}, waited{0}, retry{kSoon};
  for (;;) {
    if (waited >= period || (j.soon && waited >= kSoon)) {
      j.soon = false;
      waited = seconds(0);
      period = kPeriod;
      auto t0 = std::chrono::steady_clock::now();
      try {
        auto r = JournalOnce(s, ctx);
        // What could not be ended now (the store or the agent is away) is
        // tried again soon, then less often.
        if (r.Left > 0) {
          period = retry;
          retry = std::min(kPeriod, retry * 2);
        } else {
          retry = kSoon;
        }
        if (r.Settling > 0) period = std::min(period, kSoon);
        if (r.Entries > 0)
          s.logger().info("journal pass",
                          {{"entries", r.Entries},
                           {"ended", r.Ended},
                           {"left", r.Left},
                           {"running", r.Skipped},
                           {"settling", r.Settling},
                           {"ms", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                             std::chrono::steady_clock::now() - t0)
                                                             .count())}});
      } catch (const std::exception& e) {
        period = retry;
        retry = std::min(kPeriod, retry * 2);
        s.logger().warn("journal pass", {{"err", e}});
      }
    }
    if (!ctx.sleep(seconds(1))) return;
    waited += seconds(1);
  }
}

std::set<std::string> pendingCreations(const Server& s, const Context& ctx, const std::string& objectType) {
  auto rows = s.store().JournalCreations(ctx, objectType);
  std::set<std::string> out;
  auto& j = journal(s);
  std::lock_guard lk(j.mu);
  for (const auto& [entry, object] : rows)
    if (!j.live.count(entry) && !j.ended.count(entry)) out.insert(object);
  return out;
}

OnRecord stillOnRecord(const Server& s, const Context& ctx, const std::string& objectType, const std::string& id,
                       const std::function<void()>& readRow) {
  if (pendingCreations(s, ctx, objectType).count(id)) return OnRecord::Waiting;
  try {
    readRow();
    return OnRecord::Stands;
  } catch (const std::exception& e) {
    if (is(e, store::ErrNotFound)) return OnRecord::Gone;
    throw;
  }
}

bool goneAlready(const std::exception& e, std::initializer_list<std::string_view> names) {
  auto refusal = as<client::Error>(e);
  if (!refusal || refusal->Status != 404) return false;
  const std::string& text = refusal->Message;
  std::string lower = text;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("not found") == std::string::npos && lower.find("does not exist") == std::string::npos) return false;
  // The second word is the name of what is missing ("user ann not found").
  auto from = text.find(' ');
  if (from == std::string::npos) return false;
  auto to = text.find(' ', from + 1);
  std::string_view named = std::string_view(text).substr(from + 1, to == std::string::npos ? std::string::npos : to - from - 1);
  if (named.size() >= 2 && (named.front() == '"' || named.front() == '\'') && named.back() == named.front())
    named = named.substr(1, named.size() - 2);
  for (auto n : names)
    if (!n.empty() && n == named) return true;
  return false;
}

}  // namespace velqor::web
