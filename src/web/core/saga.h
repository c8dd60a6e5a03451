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
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "web/core/server.h"

namespace velqor::web {

// Logs an undo that failed after the push's failure.
void logUndoFailed(const Server& s, std::string_view what, const std::exception_ptr& pushErr,
                   const std::exception& undoErr);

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

// A whole-state push after a deletion, which is not undone: when it fails
// now, the host still has what was deleted (a login whose password leaked
// stays live), so the push is tried again in the background until it
// succeeds, each failure logged. One retry runs per kind at a time: each push
// sends the newest state, so later deletions ride on it. Returns "" when the
// push went through now, else the sentence for the user's answer.
std::string pushOrRetry(const Server& s, const Context& ctx, const std::string& kind,
                        std::function<void(const Context&)> push);

}  // namespace velqor::web
