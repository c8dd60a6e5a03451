#include <gtest/gtest.h>
#include <crypt.h>
#include <openssl/sha.h>
#include <re2/re2.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "auth/hashgate.h"
#include "auth/password.h"
#include "base/strings.h"

using namespace velqor;
using namespace velqor::auth;

namespace {

const std::string kPassword = "correct horse";

// Vectors made with the reference argon2 tool, mkpasswd and htpasswd.
const std::string kArgonPanel =  // m=65536 t=3 p=2, as the panel writes them
    "$argon2id$v=19$m=65536,t=3,p=2$dmVscW9yc2FsdHNhbHQxNg$Z/16lPph1/ytLmxwcQFpPFhkqp+M71fgsFwaZ60JbU8";
const std::string kArgonWeak = "$argon2id$v=19$m=32768,t=1,p=1$c2FsdHNhbHQ$jg4jvk6JPp0/eAZXw5RdHw";
const std::string kArgonStrong =
    "$argon2id$v=19$m=131072,t=4,p=4$dmVscW9yc2FsdHNhbHQxNg$eLk8/v+7T28Q/Ns8LBhoBc2FEZuREH6Hgy5lLaOWTdc";
const std::string kSHA512 =
    "$6$saltsaltsaltsalt$GkzgkzVbauGAKXpOTbypQEKy/9yJWVjcvXvDw7CxoJjnJ1.w.g1rV8bhCVTpHrRrO/h6b3DAwPN3y5qmHXZ1R1";
const std::string kSHA512Rounds1000 =
    "$6$rounds=1000$shortsalt$sxgVNA.elRuAoQliwiVDv2qy6K09wf27THkw3fcRZcd1OX/T3R3CrejmpGbD.YNtlIuE6Tb8jwP5JgeCXup2V1";
const std::string kSHA512Rounds50000 =
    "$6$rounds=50000$abcdefgh$ZQxFU3aS.aRwgtqRbcIGN2oybFzNQ5G9Oi.dsHsH9.XaOrvX2V4eE8K.wa9XBDJa.sYLkCJV417xP29KKjQjn.";
const std::string kYescryptDefault = "$y$j9T$A/YHsr.sd5V8hdviT4N970$Of.LJD.bpAxNP1CPEYQdodmuMxtLJBF5zA/6oBzV.gC";
const std::string kYescryptCost1 = "$y$j75$BkGs.EqEgRh1v2ABceh5Y0$Vg63gBHNUibfqZLySh.BZws6qEuZ6rmbgk54ZtXz/D5";
const std::string kYescryptCost8 = "$y$jCT$Uw.NwQjqICMCUAENoEUx5.$tD7UzB/pwi/GPsJoZNuV76Q8YkPA2a/5fRfD3CMe0b4";

std::string replaceFirst(std::string s, const std::string& from, const std::string& to) {
  auto p = s.find(from);
  EXPECT_NE(p, std::string::npos) << from;
  return s.replace(p, from.size(), to);
}

bool unsupported(const std::string& password, const std::string& stored) {
  try {
    VerifyPassword(password, stored);
  } catch (const std::exception& e) {
    EXPECT_TRUE(is(e, ErrUnsupportedHash)) << e.what();
    EXPECT_STREQ(e.what(), "auth: unsupported password hash");
    return true;
  }
  return false;
}

}  // namespace

TEST(Password, HashThenVerify) {
  auto h = HashPassword(kPassword);
  EXPECT_EQ(h.size(), 97u);
  EXPECT_TRUE(h.starts_with("$argon2id$v=19$m=65536,t=3,p=2$")) << h;
  EXPECT_TRUE(VerifyPassword(kPassword, h));
  EXPECT_FALSE(VerifyPassword("correct horsE", h));
  EXPECT_FALSE(VerifyPassword("", h));
  EXPECT_FALSE(NeedsRehash(h));
  EXPECT_NE(HashPassword(kPassword), h);  // fresh salt every time
}

TEST(Password, KnownVectors) {
  struct Case {
    const char* name;
    std::string stored;
    bool rehash;
  } cases[] = {
      {"argon2id as the panel writes it", kArgonPanel, false},
      {"argon2id weaker than the panel's", kArgonWeak, true},
      {"argon2id stronger than the panel's", kArgonStrong, false},
      {"sha512-crypt, default rounds", kSHA512, true},
      {"sha512-crypt, 1000 rounds", kSHA512Rounds1000, true},
      {"sha512-crypt, 50000 rounds", kSHA512Rounds50000, true},
      {"yescrypt, system default cost", kYescryptDefault, true},
      {"yescrypt, cost 1", kYescryptCost1, true},
      {"yescrypt, cost 8 (128 MiB)", kYescryptCost8, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(VerifyPassword(kPassword, c.stored));
    EXPECT_FALSE(VerifyPassword("correct horse ", c.stored));
    EXPECT_EQ(NeedsRehash(c.stored), c.rehash);
  }
  // crypt works on C strings: a NUL and anything after it must not be ignored.
  EXPECT_FALSE(VerifyPassword(std::string("correct horse\0x", 15), kSHA512));
  EXPECT_FALSE(VerifyPassword(std::string("correct horse\0x", 15), kYescryptDefault));
}

TEST(Password, SHA512RoundsField) {
  // Fewer than 1000 rounds are raised to 1000: the computed text says 1000,
  // so a stored text that says less never matches (but is no error).
  EXPECT_FALSE(VerifyPassword(kPassword, replaceFirst(kSHA512Rounds1000, "rounds=1000", "rounds=0500")));
  // The count as written must come back exactly.
  EXPECT_FALSE(VerifyPassword(kPassword, replaceFirst(kSHA512Rounds1000, "rounds=1000", "rounds=01000")));
  // Without the field 5000 rounds are used: written out, the same digest matches.
  EXPECT_TRUE(VerifyPassword(kPassword, replaceFirst(kSHA512, "$6$", "$6$rounds=5000$")));
}

TEST(Password, UnsupportedHashes) {
  auto salt7 = str::base64Encode("saltsal");   // 7 bytes
  auto key15 = str::base64Encode("0123456789abcde");  // 15 bytes
  auto unpad = [](std::string s) {
    while (!s.empty() && s.back() == '=') s.pop_back();
    return s;
  };
  struct Case {
    const char* name;
    std::string stored;
  } cases[] = {
      {"empty", ""},
      {"plain text", "correct horse"},
      {"argon2i", "$argon2i$v=19$m=65536,t=3,p=2$dmVscW9yc2FsdHNhbHQxNg$nUk6gCxuSMvNipw+kNoBVDiximFl6W6bEHPAyVAoXPw"},
      {"version 16", replaceFirst(kArgonPanel, "v=19", "v=16")},
      {"m 4096", replaceFirst(kArgonPanel, "m=65536", "m=4096")},
      {"m 2097152", replaceFirst(kArgonPanel, "m=65536", "m=2097152")},
      {"t 0", replaceFirst(kArgonPanel, "t=3", "t=0")},
      {"t 21", replaceFirst(kArgonPanel, "t=3", "t=21")},
      {"p 0", replaceFirst(kArgonPanel, "p=2", "p=0")},
      {"p 17", replaceFirst(kArgonPanel, "p=2", "p=17")},
      {"p beyond 8 bits", replaceFirst(kArgonPanel, "p=2", "p=258")},
      {"negative m", replaceFirst(kArgonPanel, "m=65536", "m=-65536")},
      {"7-byte salt", replaceFirst(kArgonPanel, "dmVscW9yc2FsdHNhbHQxNg", unpad(salt7))},
      {"15-byte key", replaceFirst(kArgonPanel, "Z/16lPph1/ytLmxwcQFpPFhkqp+M71fgsFwaZ60JbU8", unpad(key15))},
      {"padded salt", replaceFirst(kArgonPanel, "dmVscW9yc2FsdHNhbHQxNg", "dmVscW9yc2FsdHNhbHQxNg==")},
      {"missing field", replaceFirst(kArgonPanel, "$v=19", "")},
      {"bcrypt", "$2y$10$Z/R04KVCE4nSco1Xh/SSX.TUkcJ5oTOPMafIDTaiQ9/51fGZlQlJO"},
      {"sha512-crypt, 60000 rounds", replaceFirst(kSHA512Rounds50000, "rounds=50000", "rounds=60000")},
      {"sha512-crypt, 20-character salt", replaceFirst(kSHA512, "saltsaltsaltsalt", "saltsaltsaltsaltsalt")},
      {"sha512-crypt, short digest", kSHA512.substr(0, kSHA512.size() - 1)},
      {"yescrypt, trailing newline", kYescryptDefault + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(unsupported(kPassword, c.stored));
    EXPECT_TRUE(NeedsRehash(c.stored));
  }
}

// A stored hash names its own costs. Whatever it says, one check must not
// take seconds of CPU or gigabytes of memory: such hashes are refused before
// any work is done.
TEST(Password, AbsurdCostsRefusedAtOnce) {
  struct Case {
    const char* name;
    std::string stored;
  } cases[] = {
      {"argon2id 1 GiB", replaceFirst(kArgonPanel, "m=65536", "m=1048576")},
      {"argon2id 256 MiB, one pass", replaceFirst(replaceFirst(kArgonPanel, "m=65536", "m=262144"), "t=3", "t=1")},
      {"argon2id 64 MiB, 20 passes", replaceFirst(kArgonPanel, "t=3", "t=20")},
      {"argon2id 128 MiB, 5 passes", replaceFirst(kArgonStrong, "t=4", "t=5")},
      // mkpasswd -m yescrypt -R 11: 1 GiB and 1.6 s per check.
      {"yescrypt cost 11", "$y$jFT$nd.JjW7ZJo74KjeLgU5PB0$841gKyT/pwVnIUkO0fBRwe7QhLFOGMEc3cm8Ga5n9E1"},
      {"yescrypt 2^30 blocks", replaceFirst(kYescryptDefault, "$y$j9T$", "$y$jST$")},
      {"yescrypt r 8753 (280 MiB)", replaceFirst(kYescryptDefault, "$y$j9T$", "$y$j5u..$")},
      {"yescrypt time parameter", replaceFirst(kYescryptDefault, "$y$j9T$", "$y$j9T/z$")},
      {"sha512-crypt 50001 rounds",
       "$6$rounds=50001$abcdefgh$l286iQYuHnLunHCvkUeoyW10YSZH3Hrk1gxf/jUrdfj7S/9hlnuZFA5V88qGn9O1yolBN6CGXhQF1461mVKV5."},
      {"sha512-crypt 999999999 rounds", replaceFirst(kSHA512Rounds50000, "rounds=50000", "rounds=999999999")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(unsupported(kPassword, c.stored));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  }
}

TEST(Password, CryptHashPattern) {
  EXPECT_TRUE(RE2::FullMatch(kSHA512, CryptHashPattern()));
  EXPECT_TRUE(RE2::FullMatch(kSHA512Rounds50000, CryptHashPattern()));
  EXPECT_TRUE(RE2::FullMatch(kYescryptDefault, CryptHashPattern()));
  EXPECT_FALSE(RE2::FullMatch(kArgonPanel, CryptHashPattern()));
  EXPECT_FALSE(RE2::FullMatch("$1$abcdefgh$PeyJpQ0xFqLv2iBqbG/Q5.", CryptHashPattern()));
}

TEST(Password, DummyHashIsAPanelHash) {
  EXPECT_FALSE(NeedsRehash(DummyHash()));
  EXPECT_EQ(&DummyHash(), &DummyHash());
  EXPECT_FALSE(VerifyPassword("", DummyHash()));
}

TEST(Password, Tokens) {
  auto a = NewToken(), b = NewToken();
  EXPECT_EQ(a.text.size(), 43u);
  EXPECT_NE(a.text, b.text);
  std::string raw;
  EXPECT_TRUE(str::base64URLDecode(a.text, raw));
  EXPECT_EQ(raw.size(), 32u);
  // The stored hash is the SHA-256 of the text as the cookie carries it, so
  // hashing the cookie value again finds the row.
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.text.data()), a.text.size(), d);
  EXPECT_EQ(a.hash, std::string(reinterpret_cast<char*>(d), sizeof d));
}

TEST(Password, Policy) {
  struct Case {
    std::string password;
    int min;
    std::string error;  // "" for none
  } cases[] = {
      {"1234567", 8, "password must be at least 8 characters"},
      {"12345678", 8, ""},
      {std::string(128, 'x'), 12, ""},
      {std::string(129, 'x'), 12, "password must be at most 128 characters"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 8, ""},  // four two-byte characters count as 8
      {"", 12, "password must be at least 12 characters"},
      {std::string(5, 'x'), 200, "password must be at least 200 characters"},  // the minimum is tested first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    std::string got;
    try {
      PasswordPolicyMin(c.password, c.min);
    } catch (const Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.error);
  }
}

TEST(Password, GeneratedPasswords) {
  const std::string alphabet = "abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  EXPECT_EQ(GeneratePasswordString(0), "");
  for (size_t n : {16, 20, 24}) EXPECT_EQ(GeneratePasswordString(n).size(), n);
  // Every character of the alphabet is equally likely. Drawing byte % 55
  // from bytes below 216 (rather than 220) would make 51 characters a third
  // likelier than the last four; with about 10000 draws per character the
  // rarest and the commonest stay within a few percent of each other.
  std::map<char, int> seen;
  auto s = GeneratePasswordString(550000);
  for (char c : s) seen[c]++;
  ASSERT_EQ(seen.size(), alphabet.size());
  for (auto& [c, n] : seen) ASSERT_NE(alphabet.find(c), std::string::npos) << c;
  int lo = INT32_MAX, hi = 0;
  for (auto& [c, n] : seen) lo = std::min(lo, n), hi = std::max(hi, n);
  EXPECT_LT(hi, lo * 1.1) << "rarest " << lo << ", commonest " << hi;
}

// The hashes running at once stay within the gate's memory; the rest wait
// their turn, and a wait past the deadline is refused with ErrBusy.
TEST(Password, HashGateBoundsHashesInFlight) {
  auto& gate = velqor::auth::hashGate();
  const auto saved = gate.budgetKiB();
  gate.configure(2 * velqor::auth::kArgonMemoryKiB, std::chrono::seconds(60));
  gate.takePeakKiB();
  const auto stored = velqor::auth::HashPassword("correct horse");
  std::atomic<int> good{0};
  std::vector<std::thread> checks;
  for (int i = 0; i < 8; i++)
    checks.emplace_back([&] { good += velqor::auth::VerifyPassword("correct horse", stored) ? 1 : 0; });
  for (auto& t : checks) t.join();
  EXPECT_EQ(good.load(), 8);
  EXPECT_EQ(gate.takePeakKiB(), 2 * velqor::auth::kArgonMemoryKiB);

  // One slot, held by a slow check: a check that cannot get it in time is
  // refused without being computed.
  gate.configure(velqor::auth::kArgonMemoryKiB, std::chrono::milliseconds(20));
  {
    auto held = gate.enter(velqor::auth::kArgonMemoryKiB);
    try {
      velqor::auth::VerifyPassword("correct horse", stored);
      ADD_FAILURE() << "checked beyond the gate";
    } catch (const velqor::Error& e) {
      EXPECT_TRUE(velqor::is(e, velqor::auth::ErrBusy)) << e.what();
    }
  }
  EXPECT_TRUE(velqor::auth::VerifyPassword("correct horse", stored));
  gate.configure(saved, std::chrono::seconds(5));
}

TEST(Password, HashGateDefaultBudget) {
  // One 64 MiB hash at least; never more than one per two cores.
  auto b = velqor::auth::HashGate::defaultBudgetKiB();
  EXPECT_GE(b, velqor::auth::kArgonMemoryKiB);
  EXPECT_LE(b, std::max(1u, std::thread::hardware_concurrency() / 2) * uint64_t(velqor::auth::kArgonMemoryKiB));
}

// Hashes for the mail and FTP servers: standard bcrypt of the asked cost,
// and nothing that bcrypt would silently cut.
TEST(Bcrypt, HashesWithinWhatItReads) {
  auto h = auth::BcryptHash("correct horse battery", 4);
  ASSERT_EQ(h.size(), 60u);
  EXPECT_EQ(h.substr(0, 7), "$2b$04$");
  EXPECT_EQ(std::string(crypt("correct horse battery", h.c_str())), h);  // what the servers check
  EXPECT_NE(std::string(crypt("correct horse batterx", h.c_str())), h);
  EXPECT_NE(auth::BcryptHash("correct horse battery", 4), h);  // a fresh salt each time

  // 72 bytes are read whole; the 73rd would be dropped, so it is refused.
  auto full = std::string(72, 'x');
  EXPECT_EQ(auth::BcryptHash(full, 4).size(), 60u);
  for (const auto& bad : {std::string(73, 'x'), std::string("ab\0cd", 5)}) {
    try {
      auth::BcryptHash(bad, 4);
      ADD_FAILURE() << bad.size();
    } catch (const std::exception& e) {
      EXPECT_TRUE(is(e, auth::ErrBcryptInput));
    }
  }
}
