/*
 * Loads a 32-byte master key and uses it to encrypt and authenticate strings through OpenSSL's EVP
 * interface. LoadBox checks and reads the key file, decodes its base64 and hands the bytes to
 * NewBox, which fills the Box. The key is the state that Seal and Open share, and each call makes
 * its own cipher context. A value opens only under the key and label it was sealed with. Failures
 * leave as exceptions, and Open reports each of its refusals as ErrCannotDecrypt.
 */
#include "secrets/secrets.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/strings.h"

namespace velqor::secrets {

const Sentinel ErrCannotDecrypt{"secrets: cannot decrypt"};

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Uses the returned pointer, not b, because the GNU strerror_r may answer with a static string and
// leave b untouched.
std::string sysText(int err) {
  char b[256];
  std::string s = strerror_r(err, b, sizeof b);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string opensslText() {
  char b[256] = "unknown error";
  if (auto e = ERR_get_error()) ERR_error_string_n(e, b, sizeof b);
  return b;
}

int b64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; line breaks inside are skipped. On failure
// returns false with the offset of the offending input byte in *bad (or of
// the start of an incomplete final group).
bool decodeBase64(std::string_view in, std::string& out, std::size_t* bad) {
  out.clear();
  unsigned char q[4];
  std::size_t qpos[4];
  int n = 0;
  bool ended = false;  // padding seen: nothing may follow
  for (std::size_t i = 0; i < in.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == '\r' || c == '\n') continue;
    if (ended) {
      *bad = i;
      return false;
    }
    if (c == '=') {
      // Padding only in the last two places of a group: "xx==" or "xxx=".
      if (n < 2) {
        *bad = i;
        return false;
      }
      if (n == 2) {
        // Two characters need two padding signs, with line breaks allowed between them. If the
        // text ends early the first sign is reported, otherwise the byte found in place of the
        // second.
        std::size_t j = i + 1;
        while (j < in.size() && (in[j] == '\r' || in[j] == '\n')) ++j;
        if (j >= in.size() || in[j] != '=') {
          *bad = j >= in.size() ? i : j;
          return false;
        }
        i = j;
      }
      // Bits left over in the last character are ignored, as most encoders
      // and decoders do.
      if (n == 2) {
        // For "QQ==" both values are 16, so 16 << 2 is 64, 16 >> 4 is 1, and the byte is 65, "A".
        out += static_cast<char>((b64Value(q[0]) << 2) | (b64Value(q[1]) >> 4));
      } else {
        out += static_cast<char>((b64Value(q[0]) << 2) | (b64Value(q[1]) >> 4));
        out += static_cast<char>(((b64Value(q[1]) & 0x0f) << 4) | (b64Value(q[2]) >> 2));
      }
      n = 0;
      ended = true;
      continue;
    }
    if (b64Value(c) < 0) {
      *bad = i;
      return false;
    }
    qpos[n] = i;
    q[n++] = c;
    if (n == 4) {
      int v[4];
      for (int k = 0; k < 4; ++k) v[k] = b64Value(q[k]);
      // Four 6-bit values make three bytes: "TWFu" is 19, 22, 5, 46 and gives 77, 97, 110, which
      // is "Man".
      out += static_cast<char>((v[0] << 2) | (v[1] >> 4));
      out += static_cast<char>(((v[1] & 0x0f) << 4) | (v[2] >> 2));
      out += static_cast<char>(((v[2] & 0x03) << 6) | v[3]);
      n = 0;
    }
  }
  if (n != 0) {
    *bad = qpos[0];
    return false;
  }
  return true;
}

}  // namespace

// Each copy of a Box has its own key array and wipes it here; a plain memset at this point could
// be optimised away.
Box::~Box() { OPENSSL_cleanse(aead.data(), aead.size()); }

Box NewBox(std::string_view key) {
  if (key.size() != kKeySize)
    throw Error(str::format("secrets: key must be %d bytes, got %d", static_cast<int>(kKeySize),
                            static_cast<int>(key.size())));
  Box b;
  std::memcpy(b.aead.data(), key.data(), kKeySize);
  return b;
}

Box LoadBox(const std::string& path) {
  // The key is read only from a regular file of the panel's own user that
  // grants nothing to anyone else: a symbolic link could point the panel at
  // a file someone else controls, and a FIFO or a device at the path would
  // hang the start (so the file is opened without blocking).
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) throw Error("stat " + path + ": " + sysText(errno));
  if (S_ISLNK(st.st_mode)) throw Error(str::format("secrets: %s must not be a symbolic link", path.c_str()));
  // O_NOFOLLOW makes a link put there after the lstat fail with ELOOP, which gets the same message
  // as above.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ELOOP) throw Error(str::format("secrets: %s must not be a symbolic link", path.c_str()));
    throw Error("open " + path + ": " + sysText(errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Type, owner and mode are taken from the open descriptor, not the path, so they belong to the
  // file that is read below even if the path has been replaced since.
  if (::fstat(fd, &st) != 0) throw Error("stat " + path + ": " + sysText(errno));
  if (!S_ISREG(st.st_mode)) throw Error(str::format("secrets: %s is not a regular file", path.c_str()));
  if (st.st_uid != ::geteuid())
    throw Error(str::format("secrets: %s must be owned by the panel's user (uid %u), not uid %u", path.c_str(),
                            unsigned(::geteuid()), unsigned(st.st_uid)));
  // 0600 and 0400 pass; 0640 leaves 040 after the mask and is refused.
  unsigned mode = st.st_mode & 0777;
  if (mode & 077)
    throw Error(str::format("secrets: %s must not be accessible by group or others (mode %o)", path.c_str(), mode));

  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      OPENSSL_cleanse(content.data(), content.size());
      OPENSSL_cleanse(buf, sizeof buf);
      throw Error("read " + path + ": " + sysText(e));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
    // A key file is a few dozen bytes; anything this large is no key file.
    if (content.size() > (1 << 16)) break;
  }
  OPENSSL_cleanse(buf, sizeof buf);

  std::string key;
  std::size_t bad = 0;
  // The offset in bad counts from the start of the trimmed text, not of the file.
  bool ok = decodeBase64(str::trimSpace(content), key, &bad);
  OPENSSL_cleanse(content.data(), content.size());
  if (!ok) {
    OPENSSL_cleanse(key.data(), key.size());
    throw Error("secrets: key file is not valid base64: illegal base64 data at input byte " + std::to_string(bad));
  }
  try {
    Box b = NewBox(key);
    OPENSSL_cleanse(key.data(), key.size());
    return b;
  } catch (...) {
    OPENSSL_cleanse(key.data(), key.size());
    throw;
  }
}

std::string Box::Seal(std::string_view plaintext, std::string_view label) const {
  // One buffer takes all three parts: a 5-byte plaintext gives 33 bytes, with the nonce at 0 to
  // 11, the ciphertext at 12 to 16 and the tag at 17 to 32.
  std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // A new nonce for each call is vital: GCM loses both secrecy and authenticity when one repeats
  // under the same key.
  if (RAND_bytes(o, kNonceSize) != 1) throw Error("secrets: random source: " + opensslText());

  CipherCtx c(EVP_CIPHER_CTX_new());
  int len = 0;
  // The order is fixed: key and nonce, label, plaintext, final, tag. The null output pointer marks
  // the label as data to authenticate only, so it is not stored in the result.
  if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, aead.data(), o) != 1 ||
      EVP_EncryptUpdate(c.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(label.data()),
                        static_cast<int>(label.size())) != 1 ||
      EVP_EncryptUpdate(c.get(), o + kNonceSize, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(c.get(), o + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, o + kNonceSize + plaintext.size()) != 1)
    throw Error("secrets: seal: " + opensslText());
  return out;
}

std::string Box::Open(std::string_view sealed, std::string_view label) const {
  // Keeps the subtraction below from wrapping. Exactly 28 bytes pass: the sealed form of an empty
  // plaintext.
  if (sealed.size() < kNonceSize + kTagSize) throw Error(ErrCannotDecrypt);
  auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  std::size_t n = sealed.size() - kNonceSize - kTagSize;
  std::string out(n, '\0');
  unsigned char tag[kTagSize];
  std::memcpy(tag, in + kNonceSize + n, kTagSize);

  CipherCtx c(EVP_CIPHER_CTX_new());
  int len = 0;
  // Until EVP_DecryptFinal_ex has compared the tag, out holds unverified bytes; the tag must be
  // set before that call.
  bool ok = c && EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, aead.data(), in) == 1 &&
            EVP_DecryptUpdate(c.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(label.data()),
                              static_cast<int>(label.size())) == 1 &&
            EVP_DecryptUpdate(c.get(), reinterpret_cast<unsigned char*>(out.data()), &len, in + kNonceSize,
                              static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
            EVP_DecryptFinal_ex(c.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &len) == 1;
  if (!ok) {
    // The error queue is emptied so that a failed open leaves no entry for a later opensslText to
    // report as its own.
    ERR_clear_error();
    OPENSSL_cleanse(out.data(), out.size());
    throw Error(ErrCannotDecrypt);
  }
  return out;
}

}  // namespace velqor::secrets
