// The environment and volume text parsers: whatever they accept carries only
// safe names and paths, and an accepted environment reads back the same from
// the text the page shows.
#include <string>

#include "base/errors.h"
#include "input.h"
#include "runtime/runtime.h"

using namespace velqor;

namespace {

// Gives the same text to the environment parser and then to the volume parser. Each has its own
// try block, so a text refused as an environment is still tried as volumes. What either accepts is
// checked entry by entry against limits and forbidden characters.
bool control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto s = fuzz::text(data, size);
  try {
    auto env = runtime::parseEnv(s);
    fuzz::check(env.size() <= runtime::kMaxEnv, "too many variables", s);
    for (const auto& [name, value] : env) {
      fuzz::check(runtime::validEnvName(name), "an unsafe variable name", name);
      fuzz::check(value.find('\n') == std::string::npos, "a line feed in a value", value);
    }
    fuzz::check(runtime::parseEnv(runtime::envText(env)) == env, "the text does not read back", s);
  } catch (const Error&) {
  }
  try {
    auto vols = runtime::parseVolumes(s);
    fuzz::check(vols.size() <= runtime::kMaxVolumes, "too many volumes", s);
    for (const auto& v : vols) {
      // The empty test guards the index and also makes an empty source a failure.
      fuzz::check(!v.Source.empty() && v.Source[0] != '/', "an absolute source", v.Source);
      fuzz::check(!v.Target.empty() && v.Target[0] == '/', "a relative target", v.Target);
      for (const auto& p : {v.Source, v.Target})
        fuzz::check(std::none_of(p.begin(), p.end(), [](char c) { return control(c) || c == ',' || c == '"'; }) &&
                        v.Target.find(':') == std::string::npos,
                    "a mount separator in a path", p);
      // Whole elements are compared, so "a/../b" fails while "a..b" passes.
      for (auto el : fuzz::split(v.Source, '/')) fuzz::check(el != "..", "a .. in a source", v.Source);
    }
  } catch (const Error&) {
  }
  return 0;
}
