// bcrypt hashes for the mail and FTP servers, which read no other form.
#include <crypt.h>
#include <openssl/rand.h>

#include <memory>

#include "auth/internal.h"
#include "auth/password.h"

namespace velqor::auth {

// Hashes a password under a fresh 16-byte random salt, throwing on any failure. Length and NUL
// bytes are checked first, since bcrypt ignores what follows byte 72 and crypt_rn stops at a NUL.
const Sentinel ErrBcryptInput{"auth: bcrypt reads at most 72 bytes and no NUL"};

std::string BcryptHash(std::string_view password, int cost) {
  if (password.size() > kBcryptMaxBytes || password.find('\0') != std::string_view::npos)
    throw Error(ErrBcryptInput);
  unsigned char rnd[16];
  if (RAND_bytes(rnd, sizeof rnd) != 1) throw Error("auth: no random bytes for a bcrypt salt");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), reinterpret_cast<const char*>(rnd), sizeof rnd,
                        setting, sizeof setting))
    throw Error("auth: bcrypt salt refused");
  auto data = std::make_unique<crypt_data>();
  std::string pwd(password);
  const char* r = crypt_rn(pwd.c_str(), setting, data.get(), sizeof(crypt_data));
  // The hash is copied out because r can point into data, which is wiped next. A failure becomes
  // an empty string, so both wipes run before the throw.
  std::string out = r && r[0] != '*' ? std::string(r) : "";
  detail::wipe(pwd.data(), pwd.size());
  detail::wipe(data.get(), sizeof(crypt_data));
  if (out.empty()) throw Error("auth: bcrypt refused the password");
  return out;
}

}  // namespace velqor::auth
