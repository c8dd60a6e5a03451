/*
 * Checks that secret values are sealed under a key and a label, and that the key file is read only
 * when its type, owner, mode and content are acceptable. NewBox takes the raw key, LoadBox gets it
 * from a base64 file, and both give a Box whose Seal and Open must mirror each other. The fixed
 * key ties the two ways together: a value sealed by box() opens in a loaded box only if the file
 * was read correctly. Failures arrive as exceptions, which the helpers turn into a text or a yes
 * or no.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "secrets/secrets.h"

using namespace velqor;
using secrets::Box;
using testing::HasSubstr;
using testing::StartsWith;
namespace fs = std::filesystem;

namespace {

const std::string kKey(32, '\x42');

Box box() { return secrets::NewBox(kKey); }

// Takes any std::exception, so the tests compare the text and not the type. An empty result means
// nothing was thrown.
std::string thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

bool cannotDecrypt(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    // Both the error's identity and its full text must match. The text is the same for a wrong
    // label, a wrong key and damaged bytes, so it does not tell which one it was.
    return is(e, secrets::ErrCannotDecrypt) && std::string(e.what()) == "secrets: cannot decrypt";
  }
  return false;
}

class KeyFile : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velqor-secrets-test.XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so the template has to be a writable
    // array. Each test gets its own directory, which TearDown removes with all it holds.
    dir = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string write(const std::string& content, mode_t mode) {
    // Each call uses the same path, so a later key file replaces the earlier one.
    std::string path = dir + "/master.key";
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before the mode changes and before LoadBox reads it.
    std::ofstream(path, std::ios::trunc) << content;
    // Set explicitly because the mode of a newly created file depends on the umask.
    chmod(path.c_str(), mode);
    return path;
  }
  std::string dir;
};

}  // namespace

TEST(Box, SealedValuesOpenOnlyUnderTheirLabel) {
  auto b = box();
  // The last value holds a NUL byte, so its length is given. Without it the string would end up
  // empty.
  for (std::string plain : {std::string(), std::string("s3cret"), std::string(100000, 'x'), std::string("\0\xff", 2)}) {
    auto sealed = b.Seal(plain, "apps:7b1c");
    // The 28 extra bytes are a 12-byte nonce and a 16-byte tag, so even an empty value takes 28
    // bytes.
    EXPECT_EQ(sealed.size(), plain.size() + 28);
    EXPECT_EQ(b.Open(sealed, "apps:7b1c"), plain);
  }
  // A fresh nonce every time.
  EXPECT_NE(b.Seal("same", "totp:1"), b.Seal("same", "totp:1"));

  auto sealed = b.Seal("pw", "apps:1");
  // The label must match exactly: another id, another table, a trailing blank and no label at all
  // fail alike.
  for (const char* other : {"apps:2", "containers:1", "apps:1 ", ""})
    EXPECT_TRUE(cannotDecrypt([&] { b.Open(sealed, other); })) << other;
  auto otherKey = secrets::NewBox(std::string(32, '\x43'));
  EXPECT_TRUE(cannotDecrypt([&] { otherKey.Open(sealed, "apps:1"); }));
}

TEST(Box, DamagedValuesDoNotOpen) {
  auto b = box();
  // The value has 17 bytes, so the sealed form has 45: nonce at 0 to 11, ciphertext at 12 to 28,
  // tag at 29 to 44. The positions below are both ends of the nonce, both ends of the ciphertext
  // and the last tag byte.
  auto sealed = b.Seal("database password", "user_databases:9");
  // Every byte matters: nonce, ciphertext and tag.
  for (std::size_t i : {std::size_t{0}, std::size_t{11}, std::size_t{12}, sealed.size() - 17, sealed.size() - 1}) {
    auto bad = sealed;
    bad[i] ^= 0x01;
    EXPECT_TRUE(cannotDecrypt([&] { b.Open(bad, "user_databases:9"); })) << i;
  }
  // 27 bytes is one short of nonce and tag together, so such input has to be refused before it is
  // split.
  for (std::size_t n : {std::size_t{0}, std::size_t{27}, sealed.size() - 1})
    EXPECT_TRUE(cannotDecrypt([&] { b.Open(sealed.substr(0, n), "user_databases:9"); })) << n;
  EXPECT_TRUE(cannotDecrypt([&] { b.Open(sealed + "x", "user_databases:9"); }));
}

TEST(Box, KeyMustBe32Bytes) {
  EXPECT_EQ(thrown([] { secrets::NewBox(std::string(16, 'k')); }), "secrets: key must be 32 bytes, got 16");
  EXPECT_EQ(thrown([] { secrets::NewBox(""); }), "secrets: key must be 32 bytes, got 0");
}

TEST_F(KeyFile, Loads) {
  // Blanks and a line break around the base64 text are ignored, as an editor may leave them.
  auto path = write("  " + str::base64Encode(kKey) + "\n", 0600);
  auto loaded = secrets::LoadBox(path);
  EXPECT_EQ(loaded.Open(box().Seal("x", "totp:u"), "totp:u"), "x");
  // An owner who may only read the file is enough, since loading does not write.
  EXPECT_EQ(secrets::LoadBox(write(str::base64Encode(kKey), 0400)).Open(box().Seal("y", "a:1"), "a:1"), "y");
}

// The text in URL alphabet is refused because bytes of 0xfb encode to "+/v7" in standard base64
// but to "-_v7" there. Cutting the first character leaves 43 of 44, which is no multiple of four.
TEST_F(KeyFile, Refused) {
  std::string good = str::base64Encode(kKey) + "\n";
  struct Case {
    std::string content;
    mode_t mode;
    std::string message;  // "" for the prefix check below
    std::string prefix;
  } cases[] = {
      {good, 0640, "secrets: " + dir + "/master.key must not be accessible by group or others (mode 640)", ""},
      {good, 0604, "secrets: " + dir + "/master.key must not be accessible by group or others (mode 604)", ""},
      {good, 0777, "secrets: " + dir + "/master.key must not be accessible by group or others (mode 777)", ""},
      {str::base64Encode(std::string(16, 'k')), 0600, "secrets: key must be 32 bytes, got 16", ""},
      {str::base64Encode(std::string(33, 'k')), 0600, "secrets: key must be 32 bytes, got 33", ""},
      {"", 0600, "secrets: key must be 32 bytes, got 0", ""},
      {"not base64 at all!", 0600, "", "secrets: key file is not valid base64: "},
      {str::base64URLEncode(std::string(32, '\xfb')), 0600, "", "secrets: key file is not valid base64: "},
      {str::base64Encode(kKey).substr(1), 0600, "", "secrets: key file is not valid base64: "},
  };
  for (const auto& c : cases) {
    auto path = write(c.content, c.mode);
    auto text = thrown([&] { secrets::LoadBox(path); });
    // What follows the prefix is the decoder's own detail, so those cases check only the
    // beginning.
    if (!c.message.empty())
      EXPECT_EQ(text, c.message) << c.content;
    else
      EXPECT_THAT(text, StartsWith(c.prefix)) << c.content;
  }
  EXPECT_EQ(thrown([&] { secrets::LoadBox(dir + "/none.key"); }),
            "stat " + dir + "/none.key: no such file or directory");
}

// The key file is taken only as a regular file of the panel's own user: not
// through a symbolic link, not from a FIFO (which would hang the start), a
// directory or another user's file.
TEST_F(KeyFile, OnlyARegularFileOfThePanelsUser) {
  auto good = write(str::base64Encode(kKey), 0600);
  auto link = dir + "/link.key";
  // The link points to a key file that would load by itself, so the link alone is the reason for
  // the refusal.
  ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
  EXPECT_EQ(thrown([&] { secrets::LoadBox(link); }), "secrets: " + link + " must not be a symbolic link");

  auto fifo = dir + "/fifo.key";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(thrown([&] { secrets::LoadBox(fifo); }), "secrets: " + fifo + " is not a regular file");
  // Opening a FIFO for reading normally waits for a writer, and there is none here. The bound
  // shows that the refusal came without waiting.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));

  auto sub = dir + "/sub";
  // Mode 0700 gives group and others nothing, so the type is refused and not the mode.
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  EXPECT_EQ(thrown([&] { secrets::LoadBox(sub); }), "secrets: " + sub + " is not a regular file");

  // Giving a file to another user needs root, so this part runs only then, and the expected text
  // can name uid 0. It comes last because the key file no longer loads afterwards.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(good.c_str(), 65534, 65534), 0);
    EXPECT_EQ(thrown([&] { secrets::LoadBox(good); }),
              "secrets: " + good + " must be owned by the panel's user (uid 0), not uid 65534");
  }
}
