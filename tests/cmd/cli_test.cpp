#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <pqxx/pqxx>
#include <sstream>

#include "cli.h"
#include "runmain.h"
#include "support/testdb.h"

using namespace velqor::cmd;
using cmdtest::runMain;

namespace {

std::string writeTemp(const std::string& content) {
  static int n = 0;
  auto p = std::filesystem::temp_directory_path() / ("velqor-env-" + std::to_string(getpid()) + "-" + std::to_string(n++));
  std::ofstream(p, std::ios::binary) << content;
  return p.string();
}
}  // namespace

TEST(Cli, SubcommandSelection) {
  struct {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"version"}, 0, "v0.1.12\n", ""},
      {{"version", "--whatever", "x"}, 0, "v0.1.12\n", ""},
      {{"Serve"}, 1, "", "velqor-web: unknown command \"Serve\" (serve, migrate, create-admin, reset-2fa, version)\n"},
      {{""}, 1, "", "velqor-web: unknown command \"\" (serve, migrate, create-admin, reset-2fa, version)\n"},
      {{"bad\x01name"}, 1, "",
       "velqor-web: unknown command \"bad\\x01name\" (serve, migrate, create-admin, reset-2fa, version)\n"},
  };
  for (const auto& c : cases) {
    auto r = runMain(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[0];
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Cli, FlagErrorsAndHelp) {
  // A leading dash (single, double, or "-" alone) means serve with those flags.
  auto r = runMain({"-nope"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.err.starts_with("flag provided but not defined: -nope\nUsage of serve:\n")) << r.err;
  EXPECT_NE(r.err.find("  -panel-port int\n"), std::string::npos);

  r = runMain({"migrate", "-h"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.err.starts_with("Usage of migrate:\n")) << r.err;

  r = runMain({"migrate", "-panel-port", "x"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.err.starts_with("invalid value \"x\" for flag -panel-port: parse error\n")) << r.err;

  r = runMain({"migrate", "-env-file"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.err.starts_with("flag needs an argument: -env-file\n")) << r.err;
}

TEST(Cli, ConnectionStringFromEnvFile) {
  struct {
    std::string content, want;
  } cases[] = {
      {"VELQOR_DB_PASSWORD=\"a b\"\n", "postgres://velqor:a%20b@127.0.0.1:5432/velqor?sslmode=disable"},
      {"VELQOR_DB_PASSWORD=one\nVELQOR_DB_PASSWORD=two\n", "postgres://velqor:two@127.0.0.1:5432/velqor?sslmode=disable"},
      {"  VELQOR_DB_PASSWORD=p=w'd:@/\r\n", "postgres://velqor:p%3Dw%27d%3A%40%2F@127.0.0.1:5432/velqor?sslmode=disable"},
      {"VELQOR_DB_PASSWORD=\"\"\"x\"\"\n", "postgres://velqor:x@127.0.0.1:5432/velqor?sslmode=disable"},
      {"VELQOR_DB_PASSWORD=caf\xc3\xa9~-_.", "postgres://velqor:caf%C3%A9~-_.@127.0.0.1:5432/velqor?sslmode=disable"},
      // These never count: export, blank before '=', comments, other keys.
      {"export VELQOR_DB_PASSWORD=x\nVELQOR_DB_PASSWORD =y\n#VELQOR_DB_PASSWORD=z\nOTHER=1\n", ""},
      // The last counting line wins even when it is empty.
      {"VELQOR_DB_PASSWORD=first\nVELQOR_DB_PASSWORD=\n", ""},
      {"VELQOR_DB_PASSWORD=\"\"\n", ""},
  };
  for (const auto& c : cases) {
    settings s;
    s.envFile = writeTemp(c.content);
    if (c.want.empty()) {
      try {
        s.dsnValue();
        ADD_FAILURE() << c.content;
      } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "VELQOR_DB_PASSWORD not found in " + s.envFile);
      }
    } else {
      EXPECT_EQ(s.dsnValue(), c.want) << c.content;
    }
    std::filesystem::remove(s.envFile);
  }
  // -db-dsn wins and the env file is not read.
  settings s;
  s.envFile = "/nonexistent/env";
  s.dsn = "host=x";
  EXPECT_EQ(s.dsnValue(), "host=x");
}

TEST(Cli, MigrateFailuresAreOneLine) {
  auto r = runMain({"migrate", "-env-file", "/nonexistent/velqor.env"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "velqor-web: open /nonexistent/velqor.env: no such file or directory\n");

  auto env = writeTemp("VELQOR_DB_PASSWORD=\n");
  r = runMain({"migrate", "-env-file", env});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "velqor-web: VELQOR_DB_PASSWORD not found in " + env + "\n");
  std::filesystem::remove(env);

  // Nothing listens on port 1: the error names the runner and stays one line.
  r = runMain({"migrate", "-db-dsn", "host=127.0.0.1 port=1 user=x dbname=x connect_timeout=2"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("velqor-web: migration runner: ")) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

TEST(Cli, MigrateAppliesAndIsQuietTheSecondTime) {
  auto dsn = testdb::createEmpty();
  auto r = runMain({"migrate", "-db-dsn", dsn});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  r = runMain({"migrate", "-db-dsn", dsn, "ignored-trailing"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  // One applied row per version, the runner's zero row first, none twice.
  pqxx::connection c(dsn);
  pqxx::nontransaction tx(c);
  EXPECT_EQ(tx.exec1("SELECT string_agg(version_id || ':' || is_applied, ',' ORDER BY id) FROM velqor_schema_version")[0]
                .as<std::string>(),
            "0:true,1:true,2:true,3:true,4:true,5:true,6:true,7:true,8:true,9:true,10:true,11:true,12:true,13:true,"
            "14:true,15:true,16:true,17:true,18:true,19:true,20:true,23:true,24:true");
}
