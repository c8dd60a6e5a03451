// The table of areas (web/areas.cpp, the one place of core that names them):
// every area's route group and long-running jobs, in the order the server
// registers the routes and starts the jobs.
#pragma once

#include <string_view>
#include <vector>

#include "base/context.h"

namespace velqor::web {

class Server;
class Routes;

// A long-running job: runs until ctx ends (on its own thread, see Server::startJob).
using JobFn = void (*)(const Server& s, const Context& ctx);

struct Area {
  std::string_view name;
  void (*routes)(Routes& m) = nullptr;  // its pages; nullptr: none
  std::vector<JobFn> jobs{};            // started by startJobs (web/jobs), in this order
  // What the area adds to the server as it is built, before any route (the
  // panel's default mailer); nullptr: nothing.
  void (*init)(Server& s) = nullptr;
  // Its routes live under the configurable sign-in path: a conflict while
  // registering them means the chosen path is already a page of the panel.
  // Such areas come last, after every page they could take the place of.
  bool underLoginPath = false;
};

// Every area, in registration order.
const std::vector<Area>& areas();

}  // namespace velqor::web
