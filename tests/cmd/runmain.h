// Runs the process entry in-process and keeps what it printed.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "cli.h"

namespace cmdtest {

struct Out {
  int code;
  std::string out, err;
};

inline Out runMain(const std::vector<std::string>& args) {
  std::ostringstream o, e;
  int code = velqor::cmd::mainWith(args, velqor::cmd::IO{o, e});
  return {code, o.str(), e.str()};
}

}  // namespace cmdtest
