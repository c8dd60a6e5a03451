// A change made in the store and then pushed to the host is one saga: when
// the push fails the change is undone, so that store and host agree again.
//
//   try {
//     p.st().SetMailEnabled(p.ctx(), id, on);
//     pushOrUndo(p.s, p.ctx(), "mail switch", [&](const Context& c) { syncMail(p.s, c); },
//                [&](const Context& c) { p.st().SetMailEnabled(c, id, was); syncMail(p.s, c); });
//   } catch (const std::exception& e) {
//     return p.answer(e, back, "Could not save.", "mail switch", "The mail server did not accept the change: ");
//   }
//
// The undo runs on a context the request's end does not stop. An undo that
// fails leaves store and host apart: it is logged at ERROR ("undo failed",
// with what, the push's error and the undo's), never dropped.
//
// A change of several steps that makes or removes an object (an account, a
// site, a mailbox, a login, a database) is also on record in the journal
// (store::JournalStore) from before its first agent call until it ends,
// either way: a Change. When the panel dies in the middle, or an undo cannot
// run now (the store or the agent is down), the entry stays, and the journal
// pass (RunJournal: at start, then every minute) finishes or undoes it from
// what the store and the agent say then, and audits what it did. Each area
// registers how its changes are resumed (registerChange, one line beside the
// flow), so every such change goes through this one mechanism:
//
//   Change ch(s, ctx, "user.delete", "user", id, "user.delete", data);
//   client::UserDelete(...);               // refused: ch.end(), the user stays
//   st.DeleteUser(ctx, id);                // failed: ch.leave(...), for the pass
//   ch.end();
//
// A creation's entry is written by the store's adder in the transaction
// that inserts the row, so that no crash can leave a row without its entry
// (a row on record as in creation is never pushed; see below); the change
// then adopts the entry:
//
//   store::JournalStart start{"mail.account_create", "mail_account", "mail.sync", {{"address", a}}};
//   auto id = st.AddMailAccount(ctx, owner, domain, local, hash, quota, &start);
//   Change ch(s, start);
//   pushOrUndo(s, ctx, ch, push, undo);   // refused: step "undo", undone, ended;
//   ch.end();                             // an undo that failed stays for the pass
//
// A row whose creation is on record and whose change does not run in this
// process now (it was refused, or its process died) never goes live: the
// whole-configuration pushes leave it out (pendingCreations) until the pass
// has undone it.
#pragma once

#include <exception>
#include <functional>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "store/journal.h"
#include "web/core/server.h"

namespace velqor::web {

// Logs an undo that failed after the push's failure.
void logUndoFailed(const Server& s, std::string_view what, const std::exception_ptr& pushErr,
                   const std::exception& undoErr);

// One multi-step change on record in the journal.
class Change {
 public:
  // Records the change at its first step, before its first agent call.
  // Throws when the store cannot take the entry: the caller takes back what
  // it stored and refuses, as for any store failure.
  Change(const Server& s, const Context& ctx, std::string change, std::string objectType, std::string objectID,
         std::string step, nlohmann::json data = nlohmann::json::object());
  // Takes up the entry a store adder wrote with its row (written.EntryID):
  // the change runs on from the entry's step.
  Change(const Server& s, const store::JournalStart& written);
  Change(const Change&) = delete;
  Change& operator=(const Change&) = delete;
  // A change neither ended nor undone (an exception went through) stays on
  // record for the pass.
  ~Change();

  // Moves on to the next step. A failed write is logged: the pass also
  // knows what to do from the older step.
  void step(const std::string& name);
  // The same with what the pass needs to finish the change from this step
  // on, added to the entry's data; throws when the store cannot take it
  // (the entry stays at its older step).
  void step(const std::string& name, const nlohmann::json& data);
  // The change ended, either way. When the entry cannot be removed now, the
  // pass of this process removes it later (it is not resumed).
  void end();
  // The change stops here with its entry left for the pass (an undo that
  // could not run): logged at ERROR with the reason.
  void leave(std::string_view what, const std::exception& why);

  const std::string& id() const { return id_; }
  const std::string& name() const { return change_; }
  const std::string& current() const { return step_; }

 private:
  const Server& s_;
  std::string id_, change_, step_;
  bool over_ = false;
};

// Runs push(ctx); when it throws, runs undo(detached ctx) and rethrows the
// push's failure (a failed undo is logged).
template <class Push, class Undo>
void pushOrUndo(const Server& s, const Context& ctx, std::string_view what, Push&& push, Undo&& undo) {
  try {
    push(ctx);
  } catch (...) {
    auto cause = std::current_exception();
    auto u = ctx.detached();
    try {
      undo(u);
    } catch (const std::exception& e) {
      logUndoFailed(s, what, cause, e);
    }
    std::rethrow_exception(cause);
  }
}

// The same for a change on record: the entry moves to the step "undo"
// before the undo runs and ends when the undo went through; an undo that
// fails leaves the entry for the pass. The push's failure is rethrown.
template <class Push, class Undo>
void pushOrUndo(const Server& s, const Context& ctx, Change& ch, Push&& push, Undo&& undo) {
  try {
    push(ctx);
  } catch (...) {
    auto cause = std::current_exception();
    ch.step("undo");
    try {
      undo(ctx.detached());
      ch.end();
    } catch (const std::exception& e) {
      logUndoFailed(s, ch.name(), cause, e);
      ch.leave("undo", e);
    }
    std::rethrow_exception(cause);
  }
}

// Runs an undo on its own (a later step failed after the push went through):
// a failed undo is logged with why it was needed, never thrown.
template <class Undo>
void undoLogged(const Server& s, const Context& ctx, std::string_view what, const std::exception& why, Undo&& undo) {
  try {
    undo(ctx.detached());
  } catch (const std::exception& e) {
    logUndoFailed(s, what, std::make_exception_ptr(Error(why.what())), e);
  }
}

// The same for a change on record: step "undo", then the undo; ended when
// it went through, else left for the pass.
template <class Undo>
void undoLogged(const Server& s, const Context& ctx, Change& ch, const std::exception& why, Undo&& undo) {
  ch.step("undo");
  try {
    undo(ctx.detached());
    ch.end();
  } catch (const std::exception& e) {
    logUndoFailed(s, ch.name(), std::make_exception_ptr(Error(why.what())), e);
    ch.leave("undo", e);
  }
}

// A whole-state push after a deletion, which is not undone: when it fails
// now, the host still has what was deleted (a login whose password leaked
// stays live), so the push is tried again in the background until it
// succeeds, each failure logged. One retry runs per kind at a time: each push
// sends the newest state, so later deletions ride on it. The push is on
// record in the journal (change kind, step "push") until it went through, so
// a retry that the process's end cuts off is made by the next start's pass;
// the area of the push registers kind as a change (resumed by pushing).
// Returns "" when the push went through now, else the sentence for the user's
// answer.
std::string pushOrRetry(const Server& s, const Context& ctx, const std::string& kind,
                        std::function<void(const Context&)> push);

// --- the journal pass

// What one run of the pass does besides resuming entries: the whole pushes
// that the undone entries need, each made once at the end of the run.
class JournalPass {
 public:
  // Asks for the push of kind after the entries (once per run).
  void push(const std::string& kind, std::function<void(const Context&)> fn);

 private:
  friend struct journalRun;
  std::map<std::string, std::function<void(const Context&)>> pushes_;
};

// How the pass ends an entry of one change: it finishes or undoes it from
// what the store and the agent say now and returns "finished" or "undone"
// (the audit's verb); it throws when it cannot now (the entry stays and is
// tried again at the next run).
using Resume = std::function<std::string(const Server&, const Context&, const store::JournalEntry&, JournalPass&)>;

// Registers the resumption of a change (a static of the area's source:
//   const bool kResumes = registerChange("site.create", resumeSiteCreate);).
bool registerChange(const std::string& change, Resume resume);

struct JournalResult {
  int Entries = 0;   // entries found
  int Ended = 0;     // finished or undone
  int Skipped = 0;   // running in this process now
  int Settling = 0;  // of a process that died less than store::kJournalSettle ago: left for the next run
  int Left = 0;      // could not be ended now (tried again later)
};

// One run of the pass over the whole journal.
JournalResult JournalOnce(const Server& s, const Context& ctx);
// The journal pass: at once, then every minute, until ctx ends.
void RunJournal(const Server& s, const Context& ctx);

// The ids of the rows of objectType whose creation is on record but runs
// in no request of this process now: refused and not yet undone, or cut off
// by a crash. The whole-configuration pushes leave them out.
std::set<std::string> pendingCreations(const Server& s, const Context& ctx, const std::string& objectType);

// What a job that read a row earlier finds right before it writes the row to
// the host: the row stands, its creation now waits for the journal pass, or
// the pass has undone it (readRow throws ErrNotFound). The pass removes an
// object at the host, then its row, then its entry, so read in this order an
// undone object is seen waiting or gone, never standing. Throws a store error.
enum class OnRecord { Stands, Waiting, Gone };
OnRecord stillOnRecord(const Server& s, const Context& ctx, const std::string& objectType, const std::string& id,
                       const std::function<void()>& readRow);

// Whether an agent's refusal of a removal says the thing being removed is
// not there: the removal counts as done, so that a retry after a crash
// finishes the job. That is a 404 whose text names the object first, as
// "<kind> <name> not found" or "<kind> <name> ... does not exist", with
// <name> one of names (the object's name, or that of what holds it). Any
// other 404 (an operation or endpoint the agent lacks, an engine that is
// not installed, something else the payload names missing) is a refusal:
// nothing was removed.
bool goneAlready(const std::exception& e, std::initializer_list<std::string_view> names);

}  // namespace velqor::web
