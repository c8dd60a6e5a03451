/*
 * Checks mail addresses and supplies the patterns for local parts and hashes, each compiled once
 * on first use. CheckAddress() reports every broken rule, including a domain that
 * validate::Domain() rejects, as the same bad() error.
 */
#include "mail/rules.h"

#include <re2/re2.h>

#include "base/strings.h"
#include "validate/validate.h"

namespace velqor::mail {

const Sentinel ErrInvalid{"invalid mail request"};

Error bad(std::string_view detail) { return Error(ErrInvalid, detail); }

const re2::RE2& LocalPartPattern() {
  static const re2::RE2 re(R"(^[a-z0-9](?:[a-z0-9._+-]{0,62}[a-z0-9])?$)");
  return re;
}

const re2::RE2& HashPattern() {
  static const re2::RE2 re(R"(^\$2[aby]\$(1[0-4]|0[4-9])\$[./A-Za-z0-9]{53}$)");
  return re;
}

void CheckAddress(std::string_view address) {
  auto invalid = [&] { return bad(str::quote(address) + " is not a valid address"); };
  auto at = address.find('@');
  if (at == std::string_view::npos) throw invalid();
  if (str::toLower(address) != address) throw invalid();
  auto local = address.substr(0, at);
  if (!re2::RE2::FullMatch(re2::StringPiece(local.data(), local.size()), LocalPartPattern())) throw invalid();
  // The pattern allows dots side by side inside the name, so a..b gets this far.
  if (local.find("..") != std::string_view::npos) throw invalid();
  try {
    // A second "@" stays in this part and is left for the domain check.
    validate::Domain(address.substr(at + 1));
  } catch (const std::exception&) {
    throw invalid();
  }
}

}  // namespace velqor::mail
