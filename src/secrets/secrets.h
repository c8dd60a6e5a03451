// Sealing of stored secrets that must be shown or handed on again (database
// passwords, second-factor secrets, app and container environments) with
// AES-256-GCM under the master key. A sealed value is the 12-byte nonce
// followed by the ciphertext and its 16-byte tag, and is bound to a label
// (record kind, ':' and row id) given again when it is opened, so a value
// copied into another row does not open there.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace velqor::secrets {

// "secrets: cannot decrypt": the only way Open fails.
extern const Sentinel ErrCannotDecrypt;

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

class Box {
 public:
  ~Box();
  Box(const Box&) = default;
  Box& operator=(const Box&) = default;

  // nonce || ciphertext || tag, 28 bytes longer than the plaintext.
  std::string Seal(std::string_view plaintext, std::string_view label) const;
  // The plaintext, or ErrCannotDecrypt (too short, damaged, other key or label).
  std::string Open(std::string_view sealed, std::string_view label) const;

 private:
  friend Box NewBox(std::string_view key);
  Box() = default;
  std::array<unsigned char, kKeySize> aead{};  // the AES-256-GCM key
};

// A box for exactly 32 key bytes, else "secrets: key must be 32 bytes, got N".
Box NewBox(std::string_view key);

// Reads the master key file: standard padded base64 of 32 bytes, white space
// around it ignored; the file must grant nothing to group or others.
Box LoadBox(const std::string& path);

}  // namespace velqor::secrets
