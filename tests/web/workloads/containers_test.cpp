// The container pages through the whole handler chain, against a real
// database and the stand-in agent over its socket.
#include "web/workloads.h"

using namespace workloadtest;
using testing::HasSubstr;
using testing::Not;

namespace {

struct Containers : Workloads {
  std::vector<std::pair<std::string, std::string>> form(std::vector<std::pair<std::string, std::string>> change = {}) {
    std::map<std::string, std::string> f = {{"owner", ann},
                                            {"name", "db"},
                                            {"image", "postgres:16"},
                                            {"port", "5432"},
                                            {"volumes", "data/db:/var/lib/postgresql/data\n"},
                                            {"command", ""},
                                            {"restart", "unless-stopped"},
                                            {"memory", ""},
                                            {"cpu", ""},
                                            {"env", "POSTGRES_PASSWORD=pw1\n"}};
    for (auto& [k, v] : change) f[k] = v;
    return {f.begin(), f.end()};
  }
  std::string create(std::vector<std::pair<std::string, std::string>> change = {}) {
    auto r = post(*s, annT, "/containers/new", form(change));
    EXPECT_EQ(r.code, 303) << r.body.substr(r.body.find("flash-error") == std::string::npos ? 0 : r.body.find("flash-error"), 300);
    auto loc = r.header.get("Location");
    return loc.substr(loc.rfind('/') + 1);
  }
  // The settings form of the container's page with changes.
  std::vector<std::pair<std::string, std::string>> settings(std::vector<std::pair<std::string, std::string>> change) {
    std::map<std::string, std::string> f = {{"image", "postgres:16"}, {"port", "5432"},
                                            {"volumes", "data/db:/var/lib/postgresql/data"},
                                            {"command", ""}, {"restart", "unless-stopped"},
                                            {"memory", ""}, {"cpu", ""}};
    for (auto& [k, v] : change) f[k] = v;
    return {f.begin(), f.end()};
  }
};

TEST_F(Containers, CreateSendsTheWholeContainerAndItsPageShowsTheAgentsState) {
  auto id = create({{"name", " DB "}, {"command", " postgres \n\n -c\nfsync=off "}});
  EXPECT_EQ(last("container.apply"),
            (json{{"username", "ann"},
                  {"parent", "rita"},
                  {"name", "db"},
                  {"image", "postgres:16"},
                  {"host_port", 21000},
                  {"container_port", 5432},
                  {"env", {{"POSTGRES_PASSWORD", "pw1"}}},
                  {"volumes", {{{"source", "data/db"}, {"target", "/var/lib/postgresql/data"}}}},
                  {"command", {"postgres", "-c", "fsync=off"}},
                  {"restart", "unless-stopped"},
                  {"cpu_pct", 0},
                  {"memory_mb", 0}}));
  EXPECT_EQ(q("SELECT details->>'image' FROM audit_log WHERE action = 'container.create'"), "postgres:16");
  EXPECT_THAT(q("SELECT encode(env_encrypted, 'escape') FROM containers"), Not(HasSubstr("pw1")));

  auto page = get(*s, annT, "/containers/" + id);
  EXPECT_EQ(page.code, 200);
  EXPECT_EQ(page.header.get("Cache-Control"), "no-store");
  EXPECT_THAT(page.body, HasSubstr("badge-ok\">running<"));
  EXPECT_THAT(page.body, HasSubstr("127.0.0.1:21000 → 5432"));
  EXPECT_THAT(page.body, HasSubstr(">data/db:/var/lib/postgresql/data\n</textarea>"));
  EXPECT_THAT(page.body, HasSubstr(">postgres\n-c\nfsync=off</textarea>"));
  EXPECT_THAT(page.body, HasSubstr(">POSTGRES_PASSWORD=pw1\n</textarea>"));
  EXPECT_THAT(page.body, HasSubstr("pulled postgres:16"));
  EXPECT_THAT(get(*s, annT, "/containers").body, HasSubstr("21000 → 5432"));

  EXPECT_EQ(flash(post(*s, annT, "/containers/" + id + "/stop")), "ok|Done: stop.");
  EXPECT_THAT(get(*s, annT, "/containers/" + id).body, HasSubstr("badge-error\">exited<"));
  ctl("state", {{"containers", {{"ann", {{"db", {{"state", "restarting"}, {"restarts", 4}}}}}}}});
  auto odd = get(*s, annT, "/containers/" + id).body;
  EXPECT_THAT(odd, HasSubstr("badge-warn\">restarting<"));
  EXPECT_THAT(odd, HasSubstr("restarted 4 times"));
  // Gone at the agent: missing; the agent unreachable: unknown.
  agent->Call(ctx, "container.remove", {{"username", "ann"}, {"name", "db"}});
  EXPECT_THAT(get(*s, annT, "/containers/" + id).body, HasSubstr("badge-error\">missing<"));
  auto offline = web::New(st, client::New(sim.dir + "/nothing.sock"), box, logs.logger, web::Config{});
  auto dark = get(*offline, annT, "/containers/" + id).body;
  EXPECT_THAT(dark, HasSubstr("badge-warn\">unknown<"));
  EXPECT_THAT(dark, HasSubstr("(no log lines)"));

  // Recreate sends the stored definition with its environment.
  EXPECT_EQ(flash(post(*s, annT, "/containers/" + id + "/recreate")),
            "ok|The image was pulled and the container recreated.");
  EXPECT_EQ(last("container.apply")["env"], (json{{"POSTGRES_PASSWORD", "pw1"}}));
  EXPECT_EQ(auditCount("container.recreate"), 1);
}

TEST_F(Containers, RefusedFormsAndTheirMessages) {
  std::string seventeen, thirtyThree;
  for (int i = 0; i < 17; i++) seventeen += "v" + std::to_string(i) + ":/v" + std::to_string(i) + "\n";
  for (int i = 0; i < 33; i++) thirtyThree += "x\n";
  const std::string image = "Enter an image, for example nginx:1.27 or ghcr.io/owner/app:latest.";
  struct Case {
    std::vector<std::pair<std::string, std::string>> change;
    std::string message;
  } cases[] = {
      {{{"owner", bob}}, "Choose who owns this container."},
      {{{"name", "a.b"}}, "Container name: lower-case letters, digits, '-' or '_'."},
      {{{"image", ""}}, image},
      {{{"image", std::string(256, 'a')}}, image},
      {{{"image", "nginx latest"}}, image},
      {{{"image", "--privileged"}}, image},
      {{{"port", "0"}}, "The port of the program in the container must be 1-65535."},
      {{{"port", "65536"}}, "The port of the program in the container must be 1-65535."},
      {{{"volumes", "/etc:/data"}}, "a volume source is a directory relative to the owner's home (no leading slash, no ..)"},
      {{{"volumes", "data/../..:/data"}}, "a volume source is a directory relative to the owner's home (no leading slash, no ..)"},
      {{{"volumes", "data"}}, "volumes must look like data/db:/var/lib/data, one per line"},
      {{{"volumes", "data:data"}}, "volumes must look like data/db:/var/lib/data, one per line"},
      // A mount option smuggled in through the target.
      {{{"volumes", "data:/data:rw"}}, "volume paths may not contain ':', ',', '\"' or control characters"},
      {{{"volumes", "data:/data,readonly"}}, "volume paths may not contain ':', ',', '\"' or control characters"},
      {{{"volumes", seventeen}}, "at most 16 volumes"},
      {{{"command", thirtyThree}}, "At most 32 command arguments."},
      {{{"restart", "Always"}}, "Choose a restart policy."},
      {{{"memory", "1.5"}}, "Memory (MB) and CPU (%) must be whole numbers."},
      {{{"env", "PATH =x\nBAD-NAME=1"}}, "environment variable names are letters, digits and _, not beginning with a digit: \"BAD-NAME\""},
  };
  for (const auto& c : cases) {
    auto r = post(*s, annT, "/containers/new", form(c.change));
    EXPECT_EQ(r.code, 422) << c.message;
    EXPECT_THAT(r.body, HasSubstr(html(c.message))) << c.message;
  }
  EXPECT_EQ(q("SELECT count(*) FROM containers"), "0");
  EXPECT_EQ(q("SELECT count(*) FROM users WHERE port_base IS NOT NULL"), "0");
  EXPECT_FALSE(received("container.apply"));

  // Accepted edges: 255 bytes of image, 16 volumes, 32 arguments, dots in names.
  std::string fourteen = seventeen.substr(0, seventeen.rfind("v14:"));
  create({{"name", "edge"}, {"image", std::string(255, 'a')}, {"volumes", fourteen + "\n.:/home\na..b:/x"},
          {"command", thirtyThree.substr(2)}});
  EXPECT_EQ(last("container.apply")["volumes"].size(), 16u);
  EXPECT_EQ(last("container.apply")["command"].size(), 32u);
}

TEST_F(Containers, WithoutAPortNothingIsPublished) {
  auto id = create({{"port", ""}, {"volumes", ""}, {"env", ""}});
  auto sent = last("container.apply");
  EXPECT_EQ(sent["host_port"], 0);
  EXPECT_EQ(sent["container_port"], 0);
  EXPECT_EQ(sent["volumes"], json::array());
  EXPECT_EQ(sent["command"], json::array());
  EXPECT_EQ(sent["env"], json::object());
  EXPECT_EQ(q("SELECT count(*) FROM users WHERE port_base IS NOT NULL"), "0");
  EXPECT_EQ(q("SELECT coalesce(host_port, 0) + coalesce(container_port, 0) FROM containers"), "0");
  EXPECT_THAT(get(*s, annT, "/containers").body, Not(HasSubstr("→")));

  // A port set later gets a host port; changing it keeps the host port.
  auto back = "/containers/" + id;
  EXPECT_EQ(flash(post(*s, annT, back + "/settings", settings({{"port", "80"}, {"volumes", ""}}))),
            "ok|Settings saved; the container was recreated.");
  EXPECT_EQ(q("SELECT host_port || '/' || container_port FROM containers"), "21000/80");
  post(*s, annT, back + "/settings", settings({{"port", "8080"}, {"volumes", ""}}));
  EXPECT_EQ(q("SELECT host_port || '/' || container_port FROM containers"), "21000/8080");
  EXPECT_EQ(last("container.apply")["host_port"], 21000);

  // Clearing the port of a container a site serves is refused.
  auto dom = q("INSERT INTO domains (user_id, name) VALUES ('" + ann + "', 'ann.test') RETURNING id");
  testdb::exec(dsn, "INSERT INTO sites (domain_id, kind, container_id, proxy_port) VALUES ('" + dom +
                        "', 'container', '" + id + "', 21000)");
  EXPECT_EQ(flash(post(*s, annT, back + "/settings", settings({{"port", ""}}))),
            "error|A site uses this container's port. Remove the site first or keep the port.");
  EXPECT_EQ(flash(post(*s, annT, back + "/delete", {{"confirm", "db"}})),
            "error|A site still uses this container. Remove the site first.");
  testdb::exec(dsn, "DELETE FROM domains");
  EXPECT_EQ(flash(post(*s, annT, back + "/settings", settings({{"port", ""}, {"image", "postgres:17"}}))),
            "ok|Settings saved; the container was recreated.");
  EXPECT_EQ(q("SELECT host_port IS NULL AND container_port IS NULL FROM containers"), "t");
  EXPECT_EQ(q("SELECT details->>'old_image' || ' ' || (details->>'image') FROM audit_log WHERE action = "
              "'container.update' ORDER BY id DESC LIMIT 1"),
            "postgres:16 postgres:17");
}

TEST_F(Containers, PackageCapsFillAndLimit) {
  testdb::exec(dsn, "UPDATE packages SET container_memory_mb = 512, container_cpu_pct = 50 WHERE name = 'ann'");
  EXPECT_THAT(post(*s, annT, "/containers/new", form({{"memory", "513"}})).body,
              HasSubstr("The owner&#39;s package allows at most 512 MB memory per container."));
  EXPECT_THAT(post(*s, annT, "/containers/new", form({{"cpu", "51"}})).body,
              HasSubstr("The owner&#39;s package allows at most 50% CPU per container."));
  auto id = create();
  EXPECT_EQ(last("container.apply")["memory_mb"], 512);
  EXPECT_EQ(last("container.apply")["cpu_pct"], 50);
  // The settings form shows what was filled in.
  auto page = get(*s, annT, "/containers/" + id).body;
  EXPECT_THAT(page, HasSubstr("name=\"memory\" min=\"0\" max=\"1048576\" value=\"512\""));
  create({{"name", "small"}, {"memory", "512"}, {"cpu", "10"}});
  EXPECT_EQ(last("container.apply")["cpu_pct"], 10);
  // An administrator's containers have no caps; nor has an owner without a package.
  testdb::exec(dsn, "UPDATE users SET package_id = NULL WHERE username = 'bob'");
  auto bobT2 = session(bob);
  auto r = post(*s, bobT2, "/containers/new", form({{"owner", bob}, {"name", "free"}}));
  EXPECT_EQ(r.code, 422);  // no package: the limit refuses it
  EXPECT_THAT(r.body, HasSubstr("The owner&#39;s package limit is reached: package limit reached: no package assigned"));
}

TEST_F(Containers, ScopeActionsAndUndoPaths) {
  auto id = create();
  auto back = "/containers/" + id;
  EXPECT_EQ(get(*s, bobT, back).code, 404);
  EXPECT_EQ(get(*s, ritaT, back).code, 200);
  EXPECT_EQ(post(*s, bobT, back + "/settings", settings({})).code, 404);
  EXPECT_EQ(post(*s, annT, back + "/pause").code, 404);
  EXPECT_THAT(get(*s, bobT, "/containers").body,
              HasSubstr("No containers yet. A container runs a Docker image as the owner's user, with the package's limits."));

  // The agent refuses at creation: remove is sent, the row goes.
  ctl("fail", {{"op", "container.apply"}, {"status", 502}, {"message", "pull access denied for nope"}, {"times", 1}});
  auto refused = post(*s, annT, "/containers/new", form({{"name", "two"}, {"image", "nope"}}));
  EXPECT_EQ(refused.code, 422);
  EXPECT_THAT(refused.body, HasSubstr("The server could not start the container: pull access denied for nope (HTTP 502)"));
  EXPECT_EQ(last("container.remove"), (json{{"username", "ann"}, {"name", "two"}}));
  EXPECT_EQ(q("SELECT count(*) FROM containers"), "1");
  EXPECT_THAT(post(*s, annT, "/containers/new", form()).body, HasSubstr("A container with this name already exists."));
  breakTable("containers", "UPDATE");
  EXPECT_THAT(post(*s, annT, "/containers/new", form({{"name", "three"}})).body,
              HasSubstr("Could not store the environment."));
  EXPECT_EQ(q("SELECT count(*) FROM containers"), "1");
  testdb::exec(dsn, "DROP TRIGGER broken ON containers");

  // Settings the agent refuses change nothing.
  ctl("fail", {{"op", "container.apply"}, {"status", 400}, {"message", "bad"}, {"times", 1}});
  EXPECT_EQ(flash(post(*s, annT, back + "/settings", settings({{"image", "postgres:17"}}))),
            "error|The server did not accept the settings: bad (HTTP 400)");
  EXPECT_EQ(q("SELECT image FROM containers"), "postgres:16");
  EXPECT_EQ(flash(post(*s, annT, back + "/settings", settings({{"restart", "sometimes"}}))),
            "error|Choose a restart policy.");

  // The store fails after the agent took new settings: the agent gets the
  // stored ones back.
  breakTable("containers", "UPDATE");
  EXPECT_EQ(flash(post(*s, annT, back + "/settings", settings({{"image", "postgres:17"}}))),
            "error|The container was recreated but its settings could not be stored.");
  EXPECT_EQ(last("container.apply")["image"], "postgres:16");
  EXPECT_TRUE(logs.has("container settings restored at the agent"));
  EXPECT_EQ(flash(post(*s, annT, back + "/env", {{"env", "A=1"}})),
            "error|The container was recreated but its environment could not be stored.");
  EXPECT_EQ(last("container.apply")["env"], (json{{"POSTGRES_PASSWORD", "pw1"}}));
  testdb::exec(dsn, "DROP TRIGGER broken ON containers");

  EXPECT_EQ(flash(post(*s, annT, back + "/env", {{"env", "A=1\nB=2"}})),
            "ok|Environment saved; the container was recreated.");
  EXPECT_EQ(last("container.apply")["env"], (json{{"A", "1"}, {"B", "2"}}));

  ctl("fail", {{"op", "container.restart"}, {"status", 500}, {"message", "oops"}, {"times", 1}});
  EXPECT_EQ(flash(post(*s, annT, back + "/restart")), "error|Could not restart the container: oops (HTTP 500)");
  ctl("fail", {{"op", "container.apply"}, {"status", 500}, {"message", "no space"}, {"times", 1}});
  EXPECT_EQ(flash(post(*s, annT, back + "/recreate")), "error|Could not recreate the container: no space (HTTP 500)");

  // Deletion: confirmation, the agent's refusal, a store failure (the agent
  // gets the container back), then done.
  EXPECT_EQ(flash(post(*s, annT, back + "/delete", {{"confirm", "DB"}})),
            "error|Type the container name to confirm the deletion.");
  ctl("fail", {{"op", "container.remove"}, {"status", 500}, {"message", "busy"}, {"times", 1}});
  EXPECT_EQ(flash(post(*s, annT, back + "/delete", {{"confirm", "db"}})),
            "error|The server could not remove the container: busy (HTTP 500)");
  breakTable("containers", "DELETE");
  EXPECT_EQ(flash(post(*s, annT, back + "/delete", {{"confirm", "db"}})), "error|Could not delete the container.");
  EXPECT_TRUE(client::get<bool>(agent->Call(ctx, "container.status", {{"username", "ann"}, {"name", "db"}}), "exists"));
  testdb::exec(dsn, "DROP TRIGGER broken ON containers");
  auto done = post(*s, annT, back + "/delete", {{"confirm", "db"}});
  EXPECT_EQ(flash(done), "ok|Deleted container db. The files in its volumes were kept.");
  EXPECT_EQ(q("SELECT count(*) FROM containers"), "0");
}

}  // namespace
