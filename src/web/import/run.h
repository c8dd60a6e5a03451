// The import run (private to web/import): the plan form's POST and the
// background worker that makes what the ticked source users hold, hands
// their copy tasks to the agent as one job, follows it every 2 seconds and
// ends with a summary, all written into the session's log.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "store/users.h"
#include "web/import/session.h"

namespace velqor::web {

class Page;
class Server;

// POST /import/run.
void importRun(Page& p);

// The steps a run takes for what an account owns beyond itself (steps.h;
// tests put their own in). Each writes its own log lines and returns its
// copy tasks.
struct importSteps {
  // A source user's domains, sites, mail and DNS records, for its account here.
  std::function<std::vector<da::Task>(const Server&, const Context&, const std::vector<std::string>& addresses,
                                      const store::User& owner, const da::User& u, const importOptions& o)>
      domains;
  // One source database, for the account that took its owner's domains.
  std::function<std::optional<da::Task>(const Server&, const Context&, const std::vector<std::string>& engines,
                                        const store::User& owner, const da::Database& db)>
      database;
};
const importSteps& defaultImportSteps();

// How often the copy's progress is asked for.
inline constexpr std::chrono::seconds kImportPoll{2};

// The worker of one run; reports only through the session. Whatever ends
// it, the run is marked finished.
void runImport(const Server& s, const Context& ctx, const std::string& job,
               const std::shared_ptr<const da::Inventory>& inv, const importOptions& o,
               const importSteps& steps = defaultImportSteps());

}  // namespace velqor::web
