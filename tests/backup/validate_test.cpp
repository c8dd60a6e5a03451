// The check of a backup configuration and the name forms of what a backup holds.
#include <gtest/gtest.h>

#include "backup/backup.h"

using namespace velqor;

namespace {

// Only the path differs from the default configuration, so an error can be traced to the path
// alone.
backup::Config local(const std::string& path) {
  auto c = backup::defaultConfig();
  c.Target.Path = path;
  return c;
}

// A complete S3 configuration that passes as it stands; change then spoils or fills in one field.
// The whole default target is replaced, so no local path is left over, and Prefix and Region stay
// empty, which is allowed.
backup::Config s3(std::function<void(backup::Target&)> change = nullptr) {
  backup::Config c = backup::defaultConfig();
  c.Target = {.Kind = "s3",
              .Endpoint = "https://s3.example.test",
              .Bucket = "velqor-backups",
              .AccessKey = "AKIAEXAMPLE",
              .SecretKey = "s3cr3t/Key+x"};
  // An empty std::function throws when called, so the default nullptr must be tested for.
  if (change) change(c.Target);
  return c;
}

// "" when the configuration passes, else the error's text.
std::string check(const backup::Config& c) {
  // Only an Error is turned into text, and it must also be ErrInvalidRequest. Another exception
  // type escapes and fails the test that called.
  try {
    backup::Validate(c);
    return "";
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, backup::ErrInvalidRequest)) << e.what();
    return e.what();
  }
}

// The expected texts are compared whole, so a change of wording in the validator has to be
// repeated here.
const std::string kBad = "invalid backup request: ";
const std::string kNotPlain = kBad + "the local path must be absolute and plain, like /var/backups/velqor";
const std::string kEndpoint = kBad + "the S3 endpoint must look like https://s3.eu-central-1.example.com";
const std::string kKeys = kBad + "the S3 access key and secret key are required";

}  // namespace

TEST(BackupValidate, Configurations) {
  // The arguments go in the order daily, weekly, monthly, the order in which Policy's fields are
  // initialised.
  auto policy = [](int64_t d, int64_t w, int64_t m) {
    auto c = backup::defaultConfig();
    c.Policy = {d, w, m};
    return c;
  };
  // All three limits share one text, so it does not tell which number was out of range. Daily
  // alone has a lower bound of 1: 1, 0, 0 passes, while 0, 4, 3 does not.
  const std::string keep = kBad + "keep 1-365 daily, 0-520 weekly and 0-240 monthly snapshots";
  // Each case breaks one rule, and want is the full error text, "" for a configuration that
  // passes. Protected directories match by whole path parts: /home/ann/backups is refused as lying
  // in /home, while /homes/backups passes although it begins with the same letters. Likewise
  // /lib64 must be reported under its own name and not as /lib. Rejected values are quoted with
  // escapes, so a newline in the region shows up as \n and the message stays on one line.
  struct Case {
    const char* name;
    backup::Config c;
    std::string want;
  } cases[] = {
      {"default directory", backup::defaultConfig(), ""},
      {"trailing slash", local("/var/backups/velqor/"), kNotPlain},
      {"doubled slash", local("/var//backups"), kNotPlain},
      {"dot part", local("/var/./backups"), kNotPlain},
      {"dot-dot part", local("/var/backups/../lib"), kNotPlain},
      {"blank", local("/var/back ups"), kNotPlain},
      {"colon", local("/var/backups:x"), kNotPlain},
      {"newline", local("/var/backups\nx"), kNotPlain},
      {"relative", local("backups"), kNotPlain},
      {"empty", local(""), kNotPlain},
      {"root", local("/"), kBad + "backups cannot be kept in /"},
      {"below home", local("/home/ann/backups"), kBad + "backups cannot be kept in /home"},
      {"tmp itself", local("/tmp"), kBad + "backups cannot be kept in /tmp"},
      {"postgres data", local("/var/lib/postgresql/b"), kBad + "backups cannot be kept in /var/lib/postgresql"},
      {"lib64 before lib? lib64 itself", local("/lib64"), kBad + "backups cannot be kept in /lib64"},
      {"sibling of a protected name", local("/homes/backups"), ""},
      {"sibling of tmp", local("/tmpfs"), ""},
      {"kind in capitals", [] { auto c = local("/srv/b"); c.Target.Kind = "Local"; return c; }(),
       kBad + "the target is local or s3"},
      {"kind with a blank", [] { auto c = s3(); c.Target.Kind = "s3 "; return c; }(), kBad + "the target is local or s3"},
      {"s3 plain", s3(), ""},
      {"endpoint path /", s3([](auto& t) { t.Endpoint = "https://s3.example.test/"; }), ""},
      {"endpoint with port", s3([](auto& t) { t.Endpoint = "https://s3.example.test:9000"; }), ""},
      {"endpoint longer path", s3([](auto& t) { t.Endpoint = "https://s3.example.test/bucket"; }), kEndpoint},
      {"endpoint http", s3([](auto& t) { t.Endpoint = "http://s3.example.test"; }), kEndpoint},
      {"endpoint query", s3([](auto& t) { t.Endpoint = "https://s3.example.test/?a=b"; }), kEndpoint},
      {"endpoint user", s3([](auto& t) { t.Endpoint = "https://me@s3.example.test"; }), kEndpoint},
      {"endpoint no host", s3([](auto& t) { t.Endpoint = "https:///"; }), kEndpoint},
      {"endpoint empty", s3([](auto& t) { t.Endpoint = ""; }), kEndpoint},
      {"bucket short", s3([](auto& t) { t.Bucket = "ab"; }), kBad + "bucket name \"ab\""},
      {"bucket capitals", s3([](auto& t) { t.Bucket = "My\"Bucket"; }), kBad + "bucket name \"My\\\"Bucket\""},
      {"prefix ok", s3([](auto& t) { t.Prefix = "srv/one"; }), ""},
      {"prefix dot-dot", s3([](auto& t) { t.Prefix = "a/../b"; }), kBad + "prefix \"a/../b\""},
      {"prefix leading slash", s3([](auto& t) { t.Prefix = "/a"; }), kBad + "prefix \"/a\""},
      {"no secret", s3([](auto& t) { t.SecretKey = ""; }), kKeys},
      {"access key blank", s3([](auto& t) { t.AccessKey = "AK IA"; }), kKeys},
      {"region 41", s3([](auto& t) { t.Region = std::string(41, 'a'); }), kBad + "region \"" + std::string(41, 'a') + "\""},
      {"region 40", s3([](auto& t) { t.Region = std::string(40, 'a'); }), ""},
      {"region with newline", s3([](auto& t) { t.Region = "eu\n"; }), kBad + "region \"eu\\n\""},
      {"keep 0 daily", policy(0, 4, 3), keep},
      {"keep 521 weekly", policy(7, 521, 3), keep},
      {"keep -1 monthly", policy(7, 4, -1), keep},
      {"keep bounds", policy(365, 520, 240), ""},
      {"keep lower bounds", policy(1, 0, 0), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.c), c.want) << c.name;
}

// Both parts are wrong here, the directory and a daily count of 0, and only the first error found
// is reported. The order decides which one the user sees.
TEST(BackupValidate, TheTargetIsCheckedBeforeThePolicy) {
  auto c = local("/tmp");
  c.Policy.KeepDaily = 0;
  EXPECT_EQ(check(c), kBad + "backups cannot be kept in /tmp");
}

TEST(BackupNames, SnapshotIDsAndFiles) {
  // An ID is 8 to 64 lower-case hex digits: 7 and 65 are refused, and so are capitals. A file is
  // account.json or a dump in databases/ whose ending fits its engine: mongodb takes .archive.gz
  // and not .sql. The database name may have 63 characters but not 64, and may not start with a
  // digit. Names with a line break, a quote or a dot-dot part fail both checks.
  struct Case {
    std::string v;
    bool id, file;
  } cases[] = {
      {"0123abcd", true, false},
      {std::string(64, 'f'), true, false},
      {std::string(65, 'f'), false, false},
      {"0123abc", false, false},
      {"0123ABCD", false, false},
      {"../../etc", false, false},
      {"account.json", false, true},
      {"databases/mysql-shop_1.sql", false, true},
      {"databases/postgresql-a.sql", false, true},
      {"databases/mongodb-app.archive.gz", false, true},
      {"databases/mongodb-app.sql", false, false},
      {"databases/mysql-1shop.sql", false, false},
      {"databases/mysql-" + std::string(63, 'a') + ".sql", false, true},
      {"databases/mysql-" + std::string(64, 'a') + ".sql", false, false},
      {"databases/../account.json", false, false},
      {"files/index.html", false, false},
      {"account.json\r\nX: y", false, false},
      {"account\".json", false, false},
  };
  // Both checks run on each string, so the table also shows that no ID passes as a file name, nor
  // the reverse.
  for (const auto& c : cases) {
    EXPECT_EQ(backup::validSnapshotID(c.v), c.id) << c.v;
    EXPECT_EQ(backup::validFileName(c.v), c.file) << c.v;
  }
}

TEST(BackupRecords, TargetLeavesEmptyFieldsOut) {
  // The secret is emptied, and Prefix, Region and Path were never set, so none of the four may
  // appear as a key. The policy shows the defaults 7 daily, 4 weekly and 3 monthly. nlohmann::json
  // sorts object keys by name, which puts keep_monthly before keep_weekly and makes the dump
  // stable enough to compare as text.
  nlohmann::json j = s3([](auto& t) { t.SecretKey = ""; });
  EXPECT_EQ(j.dump(),
            R"({"policy":{"keep_daily":7,"keep_monthly":3,"keep_weekly":4},"target":{"access_key":"AKIAEXAMPLE","bucket":"velqor-backups","endpoint":"https://s3.example.test","kind":"s3"}})");
  // kind is the exception: it is written even when empty, so a reader of the record finds that key
  // in any case.
  EXPECT_EQ(nlohmann::json(backup::Target{}).dump(), R"({"kind":""})");
}
