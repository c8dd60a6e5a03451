// The stand-in's app, container and PHP operations, through the agent client
// over the stand-in's socket: the state that status and logs report follows
// what was applied, started and stopped, and bad definitions are refused as
// the agent refuses them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "client/client.h"
#include "support/simclient.h"

using namespace velqor;
using json = nlohmann::json;
using testing::EndsWith;
using testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

// Sends app, container and PHP version operations as JSON payloads and checks the replies, the log
// text and the directories made under sim.root. app() and container() give definitions that are
// accepted as they stand; the tests change a field, send the result and read it back through
// state(), logs() or a status call. refused() turns the outcome of a call into a pair of status
// and text, so a refusal and a success can both be compared. kAnnWeb and kAnnDb carry the same
// user and name as the two definitions, so a change to one has to be made to the other. Within a
// test the order matters, because later steps build on the state that earlier ones left.
class SimAppsTest : public testsim::AgentTest {
 protected:
  // The refusal's status and text; {-1, what} for anything else, {0, ""} when nothing was thrown.
  std::pair<int, std::string> refused(const std::string& op, const json& payload) {
    try {
      agent.Call(ctx, op, payload);
    } catch (const std::exception& e) {
      // An exception of another kind becomes -1, which equals none of the expected results (0,
      // 400, 404, 500), so it cannot pass for a refusal or for a success.
      auto r = as<client::Error>(e);
      return r ? std::pair{r->Status, r->Message} : std::pair{-1, std::string(e.what())};
    }
    return {0, ""};
  }
  std::string state(const std::string& op, const json& who) {
    // Other checks read the same reply fields in lower case, such as "Logs" here and "logs" below,
    // so the tests rely on client::get finding a field in either spelling.
    return client::get<std::string>(call(op, who), "State");
  }
  std::string logs(const std::string& op, json who) {
    // who is a copy, so adding lines leaves the shared constants kAnnWeb and kAnnDb unchanged.
    who["lines"] = 100;
    return client::get<std::string>(call(op, who), "Logs");
  }

  static json app() {
    // The braces decide the JSON type: args is a list because its elements are plain strings,
    // while env is an object because its element is a pair of name and value. Port 21000 appears
    // again in the log line the first test looks for, so the two must change together.
    return {{"username", "ann"},  {"parent", "rita"},
            {"name", "web"},      {"runtime", "node"},
            {"workdir", "/home/ann/app"}, {"args", {"/usr/bin/node", "server.js"}},
            {"port", 21000},      {"env", {{"NODE_ENV", "production"}}},
            {"memory_mb", 512},   {"cpu_pct", 100}};
  }
  static json container() {
    // The extra braces around the volume make volumes a list holding one object; with one level
    // less, source and target would become keys of volumes itself. The two ports are both set,
    // since a definition with just one of them is refused.
    return {{"username", "ann"},
            {"parent", ""},
            {"name", "db"},
            {"image", "postgres:16"},
            {"host_port", 21001},
            {"container_port", 5432},
            {"env", nullptr},
            {"volumes", {{{"source", "data/db"}, {"target", "/var/lib/postgresql/data"}}}},
            {"command", nullptr},
            {"restart", "unless-stopped"},
            {"cpu_pct", 0},
            {"memory_mb", 0}};
  }
};

// These payloads identify an app or container by owner and name, which is what the status, stop,
// start, restart and remove calls take; logs() adds the number of lines.
const json kAnnWeb{{"username", "ann"}, {"name", "web"}};
const json kAnnDb{{"username", "ann"}, {"name", "db"}};

TEST_F(SimAppsTest, AppStateAndLogFollowTheOperations) {
  EXPECT_EQ(refused("app.status", kAnnWeb).first, 404);  // never applied

  call("app.apply", app());
  EXPECT_EQ(state("app.status", kAnnWeb), "active");
  EXPECT_THAT(logs("app.logs", kAnnWeb), HasSubstr("Started web (node) on 127.0.0.1:21000."));

  call("app.stop", kAnnWeb);
  EXPECT_EQ(state("app.status", kAnnWeb), "inactive");
  // EndsWith rather than HasSubstr: the stop message has to be the newest entry, after the start
  // message that app.apply wrote.
  EXPECT_THAT(logs("app.logs", kAnnWeb), EndsWith("Stopped web.\n"));
  call("app.start", kAnnWeb);
  EXPECT_EQ(state("app.status", kAnnWeb), "active");

  // A state the agent found on its own, then a restart.
  call("sim.state", {{"apps", {{"ann", {{"web", {{"state", "failed"}}}}}}}});
  // The patch is nested by owner and then by app name, and status reports the patched state.
  // Starting from "failed" also gives the restart something to change, since the app was already
  // active before.
  EXPECT_EQ(state("app.status", kAnnWeb), "failed");
  call("app.restart", kAnnWeb);
  EXPECT_EQ(state("app.status", kAnnWeb), "active");

  // The log is cut to the lines asked for.
  auto two = client::get<std::string>(call("app.logs", {{"username", "ann"}, {"name", "web"}, {"lines", 2}}), "logs");
  // Exactly two newlines for lines = 2 means that both lines come back with their line end, the
  // last one included.
  EXPECT_EQ(std::count(two.begin(), two.end(), '\n'), 2) << two;

  // Each owner has his own apps of a name.
  EXPECT_EQ(refused("app.stop", {{"username", "bob"}, {"name", "web"}}).first, 404);

  // Removal takes the log away together with the app: status, start and logs all answer 404
  // afterwards.
  call("app.remove", kAnnWeb);
  EXPECT_EQ(refused("app.status", kAnnWeb).first, 404);
  EXPECT_EQ(refused("app.start", kAnnWeb).first, 404);
  EXPECT_EQ(refused("app.logs", kAnnWeb).first, 404);
  // Removing what is gone succeeds (the panel's undo steps rely on it).
  EXPECT_EQ(refused("app.remove", kAnnWeb).first, 0);
}

TEST_F(SimAppsTest, AppDefinitionsTheAgentRefuses) {
  struct Case {
    const char* what;
    // Applied to app() as a JSON merge patch, so a case names just the field it spoils and the
    // rest of the definition stays acceptable.
    json patch;
    std::string message;
  } cases[] = {
      {"name with a newline", {{"env", {{"A\nExecStart", "x"}}}}, "invalid environment variable name"},
      {"name with =", {{"env", {{"A=B", "x"}}}}, "invalid environment variable name"},
      {"name with a blank", {{"env", {{"A B", "x"}}}}, "invalid environment variable name"},
      {"name with a digit first", {{"env", {{"1A", "x"}}}}, "invalid environment variable name"},
      {"name #", {{"env", {{"#A", "x"}}}}, "invalid environment variable name"},
      {"value not a text", {{"env", {{"A", 1}}}}, "invalid value of environment variable A"},
      {"runtime", {{"runtime", "python"}}, "unknown runtime \"python\""},
      {"relative workdir", {{"workdir", "app"}}, "invalid workdir"},
      {"workdir with ..", {{"workdir", "/home/ann/../bob"}}, "invalid workdir"},
      {"no command", {{"args", json::array()}}, "missing args"},
      {"port below 1024", {{"port", 80}}, "invalid port"},
      {"port above 65535", {{"port", 65536}}, "invalid port"},
      {"port missing", {{"port", nullptr}}, "invalid port"},
      {"memory negative", {{"memory_mb", -1}}, "invalid memory_mb"},
      {"cpu as text", {{"cpu_pct", "100"}}, "invalid cpu_pct"},
      {"name with capitals", {{"name", "Web"}}, "invalid app name"},
      {"owner as a path", {{"username", "../root"}}, "invalid user name"},
      {"parent as a path", {{"parent", "a/b"}}, "invalid parent"},
  };
  for (const auto& c : cases) {
    auto p = app();
    // A merge patch merges objects key by key, replaces lists and plain values, and deletes a key
    // whose patch value is null. So {"env", {"1A": "x"}} leaves NODE_ENV beside the bad name, and
    // {"port", null} is how the case of a missing port is made.
    p.merge_patch(c.patch);
    auto [status, message] = refused("app.apply", p);
    EXPECT_EQ(status, 400) << c.what;
    EXPECT_THAT(message, HasSubstr(c.message)) << c.what;
  }
  EXPECT_EQ(refused("app.status", kAnnWeb).first, 404);  // nothing was kept

  // What is accepted: underscores, capitals, no environment at all.
  auto p = app();
  // The rules for names do not reach the values: the URL holds "=", "?", "@" and ":" and is still
  // accepted, while "A=B" as a name is refused above.
  p["env"] = {{"_private", "1"}, {"DATABASE_URL", "postgres://a:b@c/d?x=1"}};
  EXPECT_EQ(refused("app.apply", p).first, 0);
  p["env"] = nullptr;
  EXPECT_EQ(refused("app.apply", p).first, 0);

  // A refusal the test asks for wins over a good definition.
  call("sim.fail", {{"op", "app.apply"}, {"status", 500}, {"message", "unit failed to start"}, {"times", 1}});
  EXPECT_EQ(refused("app.apply", app()), (std::pair<int, std::string>{500, "unit failed to start"}));
  // The payload is recorded even though the operation was refused, and comparing it with the whole
  // of app() shows that it arrived unchanged.
  EXPECT_EQ(call("sim.last", {{"op", "app.apply"}})["payload"], app());
}

TEST_F(SimAppsTest, ContainerStateLogAndVolumes) {
  // An unknown container is reported with Exists set to false, unlike app.status, which answers
  // 404 for an unknown app. That is why this goes through call() and not refused().
  auto missing = call("container.status", kAnnDb);
  EXPECT_FALSE(client::get<bool>(missing, "Exists"));

  call("container.apply", container());
  auto st = call("container.status", kAnnDb);
  EXPECT_TRUE(client::get<bool>(st, "Exists"));
  EXPECT_EQ(client::get<std::string>(st, "State"), "running");
  EXPECT_EQ(client::get<std::string>(st, "Image"), "postgres:16");
  // The start time differs from run to run, so the check asks just that there is one.
  EXPECT_FALSE(client::get<std::string>(st, "started_at").empty());
  EXPECT_EQ(client::get<int>(st, "Restarts"), 0);
  EXPECT_THAT(logs("container.logs", kAnnDb), HasSubstr("pulled postgres:16"));
  // The volume's source is made in the owner's home.
  EXPECT_TRUE(fs::is_directory(fs::path(sim.root) / "home/ann/data/db"));

  call("container.stop", kAnnDb);
  EXPECT_EQ(state("container.status", kAnnDb), "exited");
  call("container.start", kAnnDb);
  EXPECT_EQ(state("container.status", kAnnDb), "running");
  // Sets a restart count of 3 by hand. Without it the count would still be 0, and the later check
  // that applying again brings it back to 0 would prove nothing.
  call("sim.state", {{"containers", {{"ann", {{"db", {{"state", "dead"}, {"restarts", 3}}}}}}}});
  EXPECT_EQ(client::get<int>(call("container.status", kAnnDb), "restarts"), 3);
  call("container.restart", kAnnDb);
  EXPECT_EQ(state("container.status", kAnnDb), "running");

  // Applying again recreates it from the new definition.
  auto c = container();
  c["image"] = "postgres:17";
  // Both ports go to 0 together, because 0 on one side with a port on the other is refused with
  // "set together".
  c["host_port"] = 0;
  c["container_port"] = 0;
  c["volumes"] = json::array();
  call("container.apply", c);
  EXPECT_EQ(client::get<std::string>(call("container.status", kAnnDb), "image"), "postgres:17");
  // The count was 3 before the second apply, so 0 shows that the container was recreated and not
  // just updated.
  EXPECT_EQ(client::get<int>(call("container.status", kAnnDb), "restarts"), 0);

  call("container.remove", kAnnDb);
  // After removal the operations differ: status still answers, with exists false, logs and stop
  // give 404, and a second remove succeeds.
  EXPECT_FALSE(client::get<bool>(call("container.status", kAnnDb), "exists"));
  EXPECT_EQ(refused("container.logs", kAnnDb).first, 404);
  EXPECT_EQ(refused("container.stop", kAnnDb).first, 404);
  EXPECT_EQ(refused("container.remove", kAnnDb).first, 0);
  EXPECT_TRUE(fs::is_directory(fs::path(sim.root) / "home/ann/data/db"));  // files in volumes stay
}

TEST_F(SimAppsTest, ContainerDefinitionsTheAgentRefuses) {
  // Builds a patch with a single volume. Since a merge patch replaces lists whole, it takes the
  // place of the volume in container() instead of joining it.
  auto vol = [](const std::string& source, const std::string& target) {
    return json{{"volumes", {{{"source", source}, {"target", target}}}}};
  };
  // One more than the limit of 16. The pairs run from v0 on /v0 to v16 on /v16, all different, so
  // the number of volumes is at fault and not a repeated mount point.
  json seventeen = json::array();
  for (int i = 0; i < 17; i++)
    seventeen.push_back({{"source", "v" + std::to_string(i)}, {"target", "/v" + std::to_string(i)}});
  json many = json::array();
  for (int i = 0; i < 33; i++) many.push_back("x");
  struct Case {
    const char* what;
    json patch;
    std::string message;
  } cases[] = {
      {"target with an option", vol("data", "/data:rw"), "invalid volume target"},
      {"target with a comma", vol("data", "/data,readonly=false"), "invalid volume target"},
      {"relative target", vol("data", "data"), "invalid volume target"},
      {"target with a newline", vol("data", "/data\n"), "invalid volume target"},
      {"absolute source", vol("/etc", "/data"), "invalid volume source"},
      {"source with ..", vol("data/../../bob", "/data"), "invalid volume source"},
      {"source with a comma", vol("a,target=/etc", "/data"), "invalid volume source"},
      {"17 volumes", {{"volumes", seventeen}}, "at most 16 volumes"},
      {"one target twice",
       {{"volumes", {{{"source", "a"}, {"target", "/data"}}, {{"source", "b"}, {"target", "/data"}}}}},
       "duplicate mount point /data"},
      {"33 command arguments", {{"command", many}}, "too many elements in command"},
      {"image with a blank", {{"image", "nginx latest"}}, "invalid image reference"},
      {"image as an option", {{"image", "--privileged"}}, "invalid image reference"},
      {"image of 256 bytes", {{"image", std::string(256, 'a')}}, "invalid image reference"},
      {"host port without container port", {{"container_port", 0}}, "set together"},
      {"container port without host port", {{"host_port", 0}}, "set together"},
      {"privileged host port", {{"host_port", 80}}, "invalid host_port"},
      {"restart policy", {{"restart", "Always"}}, "invalid restart policy \"Always\""},
      {"environment name", {{"env", {{"PATH=/x:", "y"}}}}, "invalid environment variable name"},
      {"name", {{"name", "-db"}}, "invalid container name"},
  };
  for (const auto& c : cases) {
    auto p = container();
    // The port cases depend on what the patch leaves alone: {"container_port", 0} keeps host_port
    // at 21001, so one port is set without the other.
    p.merge_patch(c.patch);
    auto [status, message] = refused("container.apply", p);
    EXPECT_EQ(status, 400) << c.what;
    EXPECT_THAT(message, HasSubstr(c.message)) << c.what;
  }
  EXPECT_FALSE(client::get<bool>(call("container.status", kAnnDb), "exists"));  // nothing was kept

  // Accepted: dots in names, the home itself, a colon-free target, 16 volumes,
  // an empty command as a list, 255 bytes of image.
  json sixteen = seventeen;
  // Drops v16 and leaves v0 to v15, exactly the 16 that are allowed, which tests the limit from
  // its accepted side.
  sixteen.erase(sixteen.end() - 1);
  auto p = container();
  p["image"] = std::string(255, 'a');
  // Two dots are refused as a whole path element, as in data/../../bob, but allowed inside a name,
  // as in a..b/c. The source "." stands for the owner's home.
  p["volumes"] = {{{"source", "."}, {"target", "/home"}}, {{"source", "a..b/c"}, {"target", "/srv/x..y"}}};
  p["command"] = json::array();
  EXPECT_EQ(refused("container.apply", p).first, 0);
  p["volumes"] = sixteen;
  EXPECT_EQ(refused("container.apply", p).first, 0);
}

TEST_F(SimAppsTest, PHPVersionsInTheAgentsOrder) {
  EXPECT_EQ(client::get<std::vector<std::string>>(call("php.versions", json::object()), "Versions"),
            (std::vector<std::string>{"8.1", "8.2", "8.3"}));
  // The list replaces the default one. The default is ascending and this one is descending, so the
  // two checks together fail for an answer that is sorted either way.
  call("sim.state", {{"php_versions", {"8.4", "7.4"}}});
  EXPECT_EQ(client::get<std::vector<std::string>>(call("php.versions", json::object()), "versions"),
            (std::vector<std::string>{"8.4", "7.4"}));
}

}  // namespace
