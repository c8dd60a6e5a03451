// The container pages through the whole handler chain, against a real
// database and the stand-in agent over its socket.

#include "web/workloads/workload_panel.h"

using namespace paneltest;
using testing::HasSubstr;
using testing::Not;

namespace {

struct Containers : WorkloadPanel {
  // The defaults go into a map and the changes are laid over them, so a changed field replaces its
  // default instead of being sent twice. The owner is ann's id unless changed; a post by another
  // account has to set it too.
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
  // Posts as ann and takes the id from the text after the last slash of Location, so
  // "/containers/7" gives "7". EXPECT does not stop the test, so a refused creation shows up here
  // first and then in whatever uses the id.
  std::string create(std::vector<std::pair<std::string, std::string>> change = {}) {
    auto r = with(annT, *s).post("/containers/new", form(change));
    // On failure this prints 300 characters from the error flash, or from the start of the body
    // when there is none; passing npos to substr would throw.
    EXPECT_EQ(r.code, 303) << r.body.substr(r.body.find("flash-error") == std::string::npos ? 0 : r.body.find("flash-error"), 300);
    auto loc = r.header.get("Location");
    return loc.substr(loc.rfind('/') + 1);
  }
  // The settings form of the container's page with changes.
  std::vector<std::pair<std::string, std::string>> settings(std::vector<std::pair<std::string, std::string>> change) {
    // Owner, name and environment are not among these fields; the environment is saved through its
    // own /env route. An empty value counts as a change: an empty port clears the stored one.
    std::map<std::string, std::string> f = {{"image", "postgres:16"}, {"port", "5432"},
                                            {"volumes", "data/db:/var/lib/postgresql/data"},
                                            {"command", ""}, {"restart", "unless-stopped"},
                                            {"memory", ""}, {"cpu", ""}};
    for (auto& [k, v] : change) f[k] = v;
    return {f.begin(), f.end()};
  }
};

TEST_F(Containers, CreateSendsTheWholeContainerAndItsPageShowsTheAgentsState) {
  // Untidy input on purpose: the name is trimmed and lower-cased to "db", and the command is read
  // one argument per line, trimmed, with blank lines dropped, which leaves three arguments.
  auto id = create({{"name", " DB "}, {"command", " postgres \n\n -c\nfsync=off "}});
  // The whole message is compared, so a field that is added, lost or renamed fails here. Numbers
  // left empty in the form arrive as 0.
  EXPECT_EQ(sim.last("container.apply"),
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
  // The escape format leaves printable ASCII as it is, so a password stored in clear would be
  // readable in this text.
  EXPECT_THAT(q("SELECT encode(env_encrypted, 'escape') FROM containers"), Not(HasSubstr("pw1")));

  auto page = with(annT, *s).get("/containers/" + id);
  EXPECT_EQ(page.code, 200);
  // The page prints the environment with its password, as checked below, so it must not be kept in
  // a cache.
  EXPECT_EQ(page.header.get("Cache-Control"), "no-store");
  EXPECT_THAT(page.body, HasSubstr("badge-ok\">running<"));
  EXPECT_THAT(page.body, HasSubstr("127.0.0.1:21000 → 5432"));
  // Matching from the end of the opening tag to the closing tag pins the whole content of the
  // field: volumes and environment end in a newline, the command does not.
  EXPECT_THAT(page.body, HasSubstr(">data/db:/var/lib/postgresql/data\n</textarea>"));
  EXPECT_THAT(page.body, HasSubstr(">postgres\n-c\nfsync=off</textarea>"));
  EXPECT_THAT(page.body, HasSubstr(">POSTGRES_PASSWORD=pw1\n</textarea>"));
  EXPECT_THAT(page.body, HasSubstr("pulled postgres:16"));
  EXPECT_THAT(with(annT, *s).get("/containers").body, HasSubstr("21000 → 5432"));
  // Running: it stops or restarts; stopped: it starts.
  auto offers = [&](const std::string& body) {
    // Collects the actions whose URL is on the page, in the fixed order of the list and not in
    // page order. A running container gives "restart stop".
    std::string out;
    for (auto a : {"start", "restart", "stop"})
      if (body.find("/containers/" + id + "/" + a + "\"") != std::string::npos) out += std::string(out.empty() ? "" : " ") + a;
    return out;
  };
  EXPECT_EQ(offers(page.body), "restart stop");

  // flash() gives the kind and the text joined by "|", so one comparison covers both.
  EXPECT_EQ(with(annT, *s).post("/containers/" + id + "/stop").flash(), "ok|Done: stop.");
  auto stopped = with(annT, *s).get("/containers/" + id).body;
  EXPECT_THAT(stopped, HasSubstr("badge-error\">exited<"));
  EXPECT_EQ(offers(stopped), "start");
  // Sets the agent's state directly to one that is neither running nor exited, which gets the
  // warning badge and the restart count.
  sim.state({{"containers", {{"ann", {{"db", {{"state", "restarting"}, {"restarts", 4}}}}}}}});
  auto odd = with(annT, *s).get("/containers/" + id).body;
  EXPECT_THAT(odd, HasSubstr("badge-warn\">restarting<"));
  EXPECT_THAT(odd, HasSubstr("restarted 4 times"));
  // Gone at the agent: missing; the agent unreachable: unknown.
  sim.call("container.remove", {{"username", "ann"}, {"name", "db"}});
  EXPECT_THAT(with(annT, *s).get("/containers/" + id).body, HasSubstr("badge-error\">missing<"));
  // A reply that does not read: missing too.
  sim.reply("container.status", {{"exists", "yes"}, {"state", "running"}});
  EXPECT_THAT(with(annT, *s).get("/containers/" + id).body, HasSubstr("badge-error\">missing<"));
  sim.forget("container.status");
  // A second server over the same store and box, so the page still opens for annT, but its client
  // points at a socket where nothing listens. The page has to render with a 200-style body even
  // so, with a state of its own instead of "missing".
  auto offline = web::New(st, client::New(sim.process().dir + "/nothing.sock"), box, logs.logger, web::Config{});
  auto dark = with(annT, *offline).get("/containers/" + id).body;
  EXPECT_THAT(dark, HasSubstr("badge-warn\">unknown<"));
  EXPECT_THAT(dark, HasSubstr("(no log lines)"));

  // Recreate sends the stored definition with its environment.
  EXPECT_EQ(with(annT, *s).post("/containers/" + id + "/recreate").flash(),
            "ok|The image was pulled and the container recreated.");
  // The container was removed at the agent above, so this environment comes from the encrypted
  // column and shows that it can be read back.
  EXPECT_EQ(sim.last("container.apply")["env"], (json{{"POSTGRES_PASSWORD", "pw1"}}));
  EXPECT_EQ(audits("container.recreate").size(), 1u);
}

TEST_F(Containers, RefusedFormsAndTheirMessages) {
  // Lists one over the limit: "v0:/v0" to "v16:/v16" makes 17 volumes, and 33 lines of "x" make 33
  // arguments.
  std::string seventeen, thirtyThree;
  for (int i = 0; i < 17; i++) seventeen += "v" + std::to_string(i) + ":/v" + std::to_string(i) + "\n";
  for (int i = 0; i < 33; i++) thirtyThree += "x\n";
  const std::string image = "Enter an image, for example nginx:1.27 or ghcr.io/owner/app:latest.";
  // Each case changes one field of a valid form, so the message can be put down to that field. In
  // the environment case the message names BAD-NAME from the second line, which shows that "PATH "
  // with its trailing space got through.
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
      {{{"image", "x\"><svg/onload=alert(1)>"}}, image},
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
    auto r = with(annT, *s).post("/containers/new", form(c.change));
    EXPECT_EQ(r.code, 422) << c.message;
    // The message is escaped as the page escapes it; the quotes and apostrophes in these texts
    // would not match otherwise.
    EXPECT_THAT(r.body, HasSubstr(html(c.message))) << c.message;
  }
  // Refusal comes before any effect: no row, no port_base set for a user, and nothing sent to the
  // agent.
  EXPECT_EQ(q("SELECT count(*) FROM containers"), "0");
  EXPECT_EQ(q("SELECT count(*) FROM users WHERE port_base IS NOT NULL"), "0");
  EXPECT_FALSE(sim.received("container.apply"));

  // Accepted edges: 255 bytes of image, 16 volumes, 32 arguments, dots in names.
  std::string fourteen = seventeen.substr(0, seventeen.rfind("v14:"));
  // The cut before "v14:" leaves v0 to v13, 14 volumes, and the two added here make 16. The
  // doubled newline between them is a blank line and does not count. "a..b" is accepted because
  // ".." is refused as a path element, not as part of a name. Dropping the first "x\n" leaves 32
  // arguments.
  create({{"name", "edge"}, {"image", std::string(255, 'a')}, {"volumes", fourteen + "\n.:/home\na..b:/x"},
          {"command", thirtyThree.substr(2)}});
  EXPECT_EQ(sim.last("container.apply")["volumes"].size(), 16u);
  EXPECT_EQ(sim.last("container.apply")["command"].size(), 32u);
}

TEST_F(Containers, WithoutAPortNothingIsPublished) {
  auto id = create({{"port", ""}, {"volumes", ""}, {"env", ""}});
  auto sent = sim.last("container.apply");
  // With no port both numbers are sent as 0, and the empty lists and environment as an empty array
  // or object, not as null.
  EXPECT_EQ(sent["host_port"], 0);
  EXPECT_EQ(sent["container_port"], 0);
  EXPECT_EQ(sent["volumes"], json::array());
  EXPECT_EQ(sent["command"], json::array());
  EXPECT_EQ(sent["env"], json::object());
  // A user's port_base is set only once a container publishes a port, so this creation must leave
  // it null.
  EXPECT_EQ(q("SELECT count(*) FROM users WHERE port_base IS NOT NULL"), "0");
  EXPECT_EQ(q("SELECT coalesce(host_port, 0) + coalesce(container_port, 0) FROM containers"), "0");
  EXPECT_THAT(with(annT, *s).get("/containers").body, Not(HasSubstr("→")));

  // A port set later gets a host port; changing it keeps the host port.
  auto back = "/containers/" + id;
  EXPECT_EQ(with(annT, *s).post(back + "/settings", settings({{"port", "80"}, {"volumes", ""}})).flash(),
            "ok|Settings saved; the container was recreated.");
  EXPECT_EQ(q("SELECT host_port || '/' || container_port FROM containers"), "21000/80");
  // Only the container's side of the mapping moves, from 80 to 8080. Sites store the host port as
  // proxy_port, so a new host port would leave them pointing at the old one.
  with(annT, *s).post(back + "/settings", settings({{"port", "8080"}, {"volumes", ""}}));
  EXPECT_EQ(q("SELECT host_port || '/' || container_port FROM containers"), "21000/8080");
  EXPECT_EQ(sim.last("container.apply")["host_port"], 21000);

  // Clearing the port of a container a site serves is refused.
  auto dom = q("INSERT INTO domains (user_id, name) VALUES ('" + ann + "', 'ann.test') RETURNING id");
  // The site is written straight to the tables, tied to the container by container_id, which is
  // enough for the two refusals below.
  exec("INSERT INTO sites (domain_id, kind, container_id, proxy_port) VALUES ('" + dom +
                        "', 'container', '" + id + "', 21000)");
  EXPECT_EQ(with(annT, *s).post(back + "/settings", settings({{"port", ""}})).flash(),
            "error|A site uses this container's port. Remove the site first or keep the port.");
  EXPECT_EQ(with(annT, *s).post(back + "/delete", {{"confirm", "db"}}).flash(),
            "error|A site still uses this container. Remove the site first.");
  // The site row has to go with its domain, since the next save clears the port and is accepted.
  exec("DELETE FROM domains");
  EXPECT_EQ(with(annT, *s).post(back + "/settings", settings({{"port", ""}, {"image", "postgres:17"}})).flash(),
            "ok|Settings saved; the container was recreated.");
  // Cleared ports are stored as null in both columns, although the agent is sent 0.
  EXPECT_EQ(q("SELECT host_port IS NULL AND container_port IS NULL FROM containers"), "t");
  // The earlier saves wrote container.update entries too, so only the newest one is read.
  EXPECT_EQ(q("SELECT details->>'old_image' || ' ' || (details->>'image') FROM audit_log WHERE action = "
              "'container.update' ORDER BY id DESC LIMIT 1"),
            "postgres:16 postgres:17");
}

TEST_F(Containers, PackageCapsFillAndLimit) {
  exec("UPDATE packages SET container_memory_mb = 512, container_cpu_pct = 50 WHERE name = 'ann'");
  // 513 and 51 are each one above the cap; 512 is accepted further down, so the cap itself is
  // allowed.
  EXPECT_THAT(with(annT, *s).post("/containers/new", form({{"memory", "513"}})).body,
              HasSubstr("The owner&#39;s package allows at most 512 MB memory per container."));
  EXPECT_THAT(with(annT, *s).post("/containers/new", form({{"cpu", "51"}})).body,
              HasSubstr("The owner&#39;s package allows at most 50% CPU per container."));
  // Memory and CPU are empty in the default form, so the package's caps are filled in and sent to
  // the agent instead of 0.
  auto id = create();
  EXPECT_EQ(sim.last("container.apply")["memory_mb"], 512);
  EXPECT_EQ(sim.last("container.apply")["cpu_pct"], 50);
  // The settings form shows what was filled in.
  auto page = with(annT, *s).get("/containers/" + id).body;
  EXPECT_THAT(page, HasSubstr("name=\"memory\" min=\"0\" max=\"1048576\" value=\"512\""));
  create({{"name", "small"}, {"memory", "512"}, {"cpu", "10"}});
  EXPECT_EQ(sim.last("container.apply")["cpu_pct"], 10);
  // An administrator's containers have no caps; nor has an owner without a package.
  exec("UPDATE users SET package_id = NULL WHERE username = 'bob'");
  auto bobT2 = session(bob);
  // The owner has to be changed along with the session: the default owner is ann, and an owner
  // outside the account's reach is refused with another message.
  auto r = with(bobT2, *s).post("/containers/new", form({{"owner", bob}, {"name", "free"}}));
  EXPECT_EQ(r.code, 422);  // no package: the limit refuses it
  EXPECT_THAT(r.body, HasSubstr("The owner&#39;s package limit is reached: package limit reached: no package assigned"));
}

// A reseller's caps bind his customers' containers: neither "no cap" (0)
// nor a larger cap in the customer's package lifts them.
TEST_F(Containers, TheResellersCapsBindHisCustomers) {
  // rita is ann's reseller. In the rows below the smaller cap that is not 0 applies: 0 and 512
  // give 512, 2048 and 512 give 512, 256 and 512 give 256.
  exec("UPDATE packages SET container_memory_mb = 512, container_cpu_pct = 100 WHERE name = 'rita'");
  // The caps come from ann's package and the two strings are what she types. wantMem and wantCPU
  // are read only in rows with an empty refusal.
  struct Case {
    std::string name;
    int mem, cpu;           // ann's package caps
    std::string memory, cpu_;  // typed
    std::string refusal;    // "" when made
    int wantMem, wantCPU;
  } cases[] = {
      {"no caps in ann's package", 0, 0, "1000000", "", "at most 512 MB memory", 0, 0},
      {"larger caps in ann's package", 2048, 6400, "", "6400", "at most 100% CPU", 0, 0},
      {"empty fields take the reseller's caps", 0, 0, "", "", "", 512, 100},
      {"ann's smaller caps hold", 256, 50, "", "", "", 256, 50},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Ann's package is rewritten for each row while rita's stays as set above, so the rows differ
    // only in the customer's side.
    exec("UPDATE packages SET container_memory_mb = " + std::to_string(c.mem) + ", container_cpu_pct = " +
         std::to_string(c.cpu) + " WHERE name = 'ann'");
    // The counter gives the names c0 to c3, because a repeated name would be refused for that
    // reason and hide the cap.
    auto r = with(annT, *s).post("/containers/new",
                                 form({{"name", "c" + std::to_string(i++)}, {"memory", c.memory}, {"cpu", c.cpu_}}));
    if (!c.refusal.empty()) {
      EXPECT_EQ(r.code, 422) << c.name;
      EXPECT_THAT(r.body, HasSubstr(c.refusal)) << c.name;
      // A refused form sends nothing to the agent, so there is no message of this row to compare.
      continue;
    }
    EXPECT_EQ(r.code, 303) << c.name << r.body;
    EXPECT_EQ(sim.last("container.apply")["memory_mb"], c.wantMem) << c.name;
    EXPECT_EQ(sim.last("container.apply")["cpu_pct"], c.wantCPU) << c.name;
  }
}

TEST_F(Containers, ScopeActionsAndUndoPaths) {
  auto id = create();
  auto back = "/containers/" + id;
  // An account outside the container's scope gets 404, the same as for a container that does not
  // exist, while ann's reseller may open it.
  EXPECT_EQ(with(bobT, *s).get(back).code, 404);
  EXPECT_EQ(with(ritaT, *s).get(back).code, 200);
  EXPECT_EQ(with(bobT, *s).post(back + "/settings", settings({})).code, 404);
  // An action the panel does not offer is answered as an unknown page, even to the owner.
  EXPECT_EQ(with(annT, *s).post(back + "/pause").code, 404);
  EXPECT_THAT(with(bobT, *s).get("/containers").body,
              HasSubstr("No containers yet. A container runs a Docker image as the owner's user, with the package's limits."));

  // The agent refuses at creation: remove is sent, the row goes.
  sim.fail("container.apply", {.status = 502, .msg = "pull access denied for nope", .times = 1});
  auto refused = with(annT, *s).post("/containers/new", form({{"name", "two"}, {"image", "nope"}}));
  EXPECT_EQ(refused.code, 422);
  EXPECT_THAT(refused.body, HasSubstr("The server could not start the container: pull access denied for nope (HTTP 502)"));
  EXPECT_EQ(sim.last("container.remove"), (json{{"username", "ann"}, {"name", "two"}}));
  EXPECT_EQ(q("SELECT count(*) FROM containers"), "1");
  EXPECT_THAT(with(annT, *s).post("/containers/new", form()).body, HasSubstr("A container with this name already exists."));
  // Makes updates of the table fail until the trigger is dropped. Creation inserts the row first
  // and stores the encrypted environment with an update, so the insert succeeds here and has to be
  // undone; the count stays 1.
  breakTable("containers", "UPDATE");
  EXPECT_THAT(with(annT, *s).post("/containers/new", form({{"name", "three"}})).body,
              HasSubstr("Could not store the environment."));
  EXPECT_EQ(q("SELECT count(*) FROM containers"), "1");
  exec("DROP TRIGGER broken ON containers");

  // Settings the agent refuses change nothing.
  sim.fail("container.apply", {.status = 400, .msg = "bad", .times = 1});
  EXPECT_EQ(with(annT, *s).post(back + "/settings", settings({{"image", "postgres:17"}})).flash(),
            "error|The server did not accept the settings: bad (HTTP 400)");
  // The row still has the old image, so a save writes to the database only after the agent has
  // accepted.
  EXPECT_EQ(q("SELECT image FROM containers"), "postgres:16");
  EXPECT_EQ(with(annT, *s).post(back + "/settings", settings({{"restart", "sometimes"}})).flash(),
            "error|Choose a restart policy.");

  // The store fails after the agent took new settings: the agent gets the
  // stored ones back.
  breakTable("containers", "UPDATE");
  EXPECT_EQ(with(annT, *s).post(back + "/settings", settings({{"image", "postgres:17"}})).flash(),
            "error|The container was recreated but its settings could not be stored.");
  // Two applies were sent, first with postgres:17 and then with the stored postgres:16. The last
  // one is the undo.
  EXPECT_EQ(sim.last("container.apply")["image"], "postgres:16");
  EXPECT_TRUE(logs.has("container settings restored at the agent"));
  EXPECT_EQ(with(annT, *s).post(back + "/env", {{"env", "A=1"}}).flash(),
            "error|The container was recreated but its environment could not be stored.");
  // Undone the same way: A=1 reached the agent first, and the stored environment was sent after
  // it.
  EXPECT_EQ(sim.last("container.apply")["env"], (json{{"POSTGRES_PASSWORD", "pw1"}}));
  exec("DROP TRIGGER broken ON containers");

  EXPECT_EQ(with(annT, *s).post(back + "/env", {{"env", "A=1\nB=2"}}).flash(),
            "ok|Environment saved; the container was recreated.");
  // The form replaces the whole environment; POSTGRES_PASSWORD is gone because it was not sent
  // again.
  EXPECT_EQ(sim.last("container.apply")["env"], (json{{"A", "1"}, {"B", "2"}}));

  sim.fail("container.restart", {.status = 500, .msg = "oops", .times = 1});
  EXPECT_EQ(with(annT, *s).post(back + "/restart").flash(), "error|Could not restart the container: oops (HTTP 500)");
  sim.fail("container.apply", {.status = 500, .msg = "no space", .times = 1});
  EXPECT_EQ(with(annT, *s).post(back + "/recreate").flash(), "error|Could not recreate the container: no space (HTTP 500)");

  // Deletion: confirmation, the agent's refusal, a store failure (the agent
  // gets the container back), then done.
  EXPECT_EQ(with(annT, *s).post(back + "/delete", {{"confirm", "DB"}}).flash(),
            "error|Type the container name to confirm the deletion.");
  // The agent is asked before the row is deleted, so its refusal leaves the container in place and
  // the next attempts still find it.
  sim.fail("container.remove", {.status = 500, .msg = "busy", .times = 1});
  EXPECT_EQ(with(annT, *s).post(back + "/delete", {{"confirm", "db"}}).flash(),
            "error|The server could not remove the container: busy (HTTP 500)");
  breakTable("containers", "DELETE");
  EXPECT_EQ(with(annT, *s).post(back + "/delete", {{"confirm", "db"}}).flash(), "error|Could not delete the container.");
  // Asks the agent directly. It had already removed the container when the delete failed, so
  // finding it there shows that it was put back.
  EXPECT_TRUE(client::get<bool>(sim.call("container.status", {{"username", "ann"}, {"name", "db"}}), "exists"));
  exec("DROP TRIGGER broken ON containers");
  // With both faults gone the same request goes through, and this time the row is removed as well.
  auto done = with(annT, *s).post(back + "/delete", {{"confirm", "db"}});
  EXPECT_EQ(done.flash(), "ok|Deleted container db. The files in its volumes were kept.");
  EXPECT_EQ(q("SELECT count(*) FROM containers"), "0");
}

}  // namespace
