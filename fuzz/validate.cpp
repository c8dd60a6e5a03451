// The name validators against their documented rules, written out here
// character by character: a name passes exactly when the rules allow it
// (user names: the rules hold whenever it passes; some names are reserved).
#include <string>

#include "base/strings.h"
#include "input.h"
#include "validate/validate.h"

using namespace velqor;

namespace {

// Runs one input through three validators and compares each verdict with a rule function built
// from the character tests here. Exceptions are turned into a yes or no by passes, which also
// checks their kind. Slug and Domain must agree with their rules both ways, Username only when it
// accepts.
bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool nameChar(char c) { return lower(c) || digit(c) || c == '_' || c == '-'; }

bool userRule(std::string_view s) {
  // The length bounds come first, so s[0] is read only when it exists.
  return s.size() >= 2 && s.size() <= 32 && lower(s[0]) && std::all_of(s.begin(), s.end(), nameChar);
}

bool slugRule(std::string_view s) {
  return !s.empty() && s.size() <= 63 && (lower(s[0]) || digit(s[0])) && std::all_of(s.begin(), s.end(), nameChar);
}

bool domainRule(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  auto labels = fuzz::split(s, '.');
  if (labels.size() < 2) return false;
  for (auto l : labels) {
    // An empty label, as in "a..b" or "a.b.", is refused before front and back are read, which
    // need at least one character.
    if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
    if (!std::all_of(l.begin(), l.end(), [](char c) { return lower(c) || digit(c) || c == '-'; })) return false;
  }
  auto last = labels.back();
  return !std::all_of(last.begin(), last.end(), digit);
}

template <class F>
bool passes(F f, std::string_view s, const Sentinel& kind) {
  try {
    f(s);
    return true;
  } catch (const Error& e) {
    // An Error of another kind stops the run instead of counting as a plain refusal.
    fuzz::check(is(e, kind), "a refusal of the wrong kind", e.what());
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto s = fuzz::text(data, size);
  if (passes(validate::Username, s, validate::ErrInvalidUsername))
    fuzz::check(userRule(s), "a user name against the rules passes", s);
  fuzz::check(passes(validate::Slug, s, validate::ErrInvalidName) == slugRule(s), "the name check is wrong", s);
  fuzz::check(passes(validate::Domain, s, validate::ErrInvalidDomain) == domainRule(s), "the domain check is wrong", s);
  return 0;
}
