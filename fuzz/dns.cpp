// The zone readers: a TXT value as a name server shows it reads back to the
// plain text that was written, whatever it holds; a quoted TXT text always
// reads as UTF-8 (so it can always travel in a JSON request again); a zone result of any
// shape is read or refused without a throw.
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "dns/dns.h"
#include "input.h"

using namespace velqor;

namespace {

// The presentation form of a plain value, as the name servers write it.
std::string quoted(std::string_view plain) {
  std::string out = "\"";
  std::size_t n = 0;
  for (char ch : plain) {
    if (n++ == 255) out += "\" \"", n = 1;
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c >= 0x7f) {
      char b[8];
      std::snprintf(b, sizeof b, "\\%03u", static_cast<unsigned>(c));
      out += b;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

bool validUTF8(const std::string& s) {
  try {
    (void)nlohmann::json(s).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto s = fuzz::text(data, size);
  // A quoted value always reads as UTF-8; one that is not quoted comes back
  // as it was (and the agent's replies are UTF-8 already).
  auto plain = dns::unquoteTXT(s);
  auto first = s.find_first_not_of(" \t\n\r\v\f");
  bool quotedInput = first != std::string_view::npos && s[first] == '"';
  if (quotedInput || validUTF8(std::string(s))) fuzz::check(validUTF8(plain), "the value read is not UTF-8", s);
  if (validUTF8(std::string(s)))
    fuzz::check(dns::unquoteTXT(quoted(s)) == s, "a quoted value does not read back", s);
  auto j = nlohmann::json::parse(s, nullptr, false);
  if (!j.is_discarded()) (void)dns::parseZone(j);
  return 0;
}
