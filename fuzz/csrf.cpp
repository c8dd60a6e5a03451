// The CSRF check: the first line is the session secret, the rest the posted
// token. Only the session's own token passes.
#include <string>

#include "auth/csrf.h"
#include "input.h"

using namespace velqor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = fuzz::text(data, size);
  auto secret = fuzz::take(in, '\n');
  auto token = auth::CSRFToken(secret);
  fuzz::check(auth::CheckCSRF(secret, token), "the session's own token is refused", token);
  fuzz::check(auth::CheckCSRF(secret, in) == (in == token), "a foreign token passes", in);
  return 0;
}
