// The proof-of-work check. The first byte picks what the rest is:
//   0: a challenge line and an answer line of the input's own making; never
//      accepted (it cannot carry a valid signature);
//   1: an answer to a genuine challenge; accepted exactly when it is the
//      solution, and only once;
//   2: edits of a genuine challenge (pairs of position and byte), answered
//      with the solution; accepted only while salt and target are intact.
#include <openssl/sha.h>

#include <string>

#include "auth/pow.h"
#include "base/strings.h"
#include "input.h"

using namespace velqor;

namespace {

constexpr int64_t kMax = 40;

std::string hexSHA256(const std::string& s) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  return str::hex(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

std::string solve(const std::string& challenge) {
  auto parts = str::split(challenge, ":");
  std::string salt(parts.at(0)), target(parts.at(1));
  for (int64_t n = 0; n <= kMax; n++)
    if (hexSHA256(salt + std::to_string(n)) == target) return std::to_string(n);
  fuzz::fail("a challenge without a solution", challenge);
}

bool accepted(auth::PoW& p, std::string_view challenge, std::string_view answer) {
  try {
    p.Verify(challenge, answer);
    return true;
  } catch (const Error& e) {
    fuzz::check(is(e, auth::ErrBrowserCheck), "a refusal with another error", e.what());
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto in = fuzz::text(data + 1, size - 1);
  auto t = auth::PoW::Clock::time_point(std::chrono::seconds(1797508800));
  auth::PoW p(kMax, [&t] { return t; });
  switch (data[0] % 3) {
    case 0: {
      auto challenge = fuzz::take(in, '\n');
      fuzz::check(!accepted(p, challenge, in), "a forged challenge is accepted", challenge);
      break;
    }
    case 1: {
      auto c = p.Challenge();
      auto n = solve(c);
      bool ok = accepted(p, c, in);
      fuzz::check(ok == (in == n), "the answer check is wrong", in);
      if (ok) fuzz::check(!accepted(p, c, in), "a challenge is accepted twice", c);
      break;
    }
    case 2: {
      auto c = p.Challenge();
      auto n = solve(c);
      std::string edited = c;
      for (size_t i = 0; i + 1 < in.size(); i += 2)
        edited[static_cast<unsigned char>(in[i]) % edited.size()] = in[i + 1];
      if (accepted(p, edited, n)) {
        auto a = str::split(c, ":"), b = str::split(edited, ":");
        fuzz::check(b.size() == 4 && a[0] == b[0] && a[1] == b[1], "an edited challenge is accepted", edited);
      }
      break;
    }
  }
  return 0;
}
