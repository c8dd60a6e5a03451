// Subcommands whose parts are not built yet; each is replaced by its own file.
#include "cli.h"

#include "base/errors.h"

namespace velqor::cmd {

void serve(const std::vector<std::string>& args, IO io) {
  FlagSet fs("serve");
  settings s;
  s.flags(fs);
  parseFlags(fs, args, io);
  throw Error("serve: not built yet");
}

}  // namespace velqor::cmd
