// The MongoDB browser through the whole chain, connected to the stand-in's
// MongoDB server as the database's own user: gates, the command box and its
// audit, collections, paging, the document form and indexes.
#include <mongoc/mongoc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "mongodb/mongodb.h"
#include "web/databases/dbpanel.h"
#include "web/mongodb/mongodb.h"

using namespace paneltest;

namespace {

struct Mongo : DBPanel {
  // Members are initialised in the order they are declared, so the server is running before the
  // customers below are created, and they exist before the constructor body makes their databases.
  web::Server& srv = start(config(sim.process().mongo), {.agent = true, .box = true});
  std::string alice = customer("alice");
  std::string bob = customer("bob");
  std::string shop, pg;

  static web::Config config(const std::string& mongo) {
    auto cfg = agentConfig();
    cfg.MongoAddr = mongo;
    return cfg;
  }
  Mongo() {
    allowEngines();
    // These are the database ids that go into URLs and SQL; the name on the MongoDB side is
    // alice_shop, the owner and the suffix joined.
    shop = db(alice, "mongodb", "shop");
    pg = db(alice, "postgresql", "main");
  }
  // A connection of the test's own to alice_shop.
  std::unique_ptr<mongodb::Conn> conn() {
    auto pw = sim.state()["databases"]["mongodb"]["alice_shop"]["password"].get<std::string>();
    return mongodb::Dial(ctx, sim.process().mongo, "alice_shop", "alice_shop", pw);
  }
  std::string home() { return "/databases/" + shop + "/mongo"; }
  // The query is appended as it stands, so callers must percent-encode filters and sorts
  // themselves.
  Result page(const std::string& query) { return as(alice).get(home() + "/c?" + query); }
};

// The gates answer 404 alike for another engine, another customer's database and an id that does
// not exist, so bob cannot tell alice's database from a missing one. The failures after that build
// on each other: nothing arranged is undone before the next one.
TEST_F(Mongo, GatesAndConnectionFailures) {
  EXPECT_EQ(as(alice).get("/databases/" + pg + "/mongo").code, 404);
  EXPECT_EQ(as(bob).get(home()).code, 404);
  EXPECT_EQ(as(bob).post(home() + "/command", {{"command", "{\"dbStats\": 1}"}}).code, 404);
  EXPECT_EQ(as(alice).get("/databases/nope/mongo").code, 404);
  EXPECT_TRUE(as(alice).get("/databases/" + shop).has("href=\"/databases/" + shop + "/mongo\">Browse collections</a>"));
  EXPECT_FALSE(as(alice).get("/databases/" + pg).has("Browse collections"));

  auto r = as(alice).get(home());
  EXPECT_EQ(r.code, 200);
  EXPECT_TRUE(r.has(html("{\"dbStats\": 1}"))) << r.body;
  EXPECT_TRUE(r.has("No collections yet."));

  // The server refuses the stored password, or nothing listens where the
  // panel looks for the server (a port bound but never listening, so that
  // no one else takes it meanwhile): the flash on the database page.
  int unheard = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed struct leaves the port at 0, which asks the kernel to pick a free one.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(unheard, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Only after the bind is there a port to read back; it replaces the 0 in sa and is in network
  // byte order, hence ntohs below.
  ASSERT_EQ(::getsockname(unheard, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string nowhere = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  struct Failure {
    std::string what;
    // Run just before the request of its own case, so that one arrangement does not disturb the
    // cases ahead of it.
    std::function<void()> arrange;
    std::string flash;
  };
  // The order matters: the second case moves as(..) to a panel that reaches no server, where a
  // wrong password could no longer be noticed.
  const Failure failures[] = {
      {"wrong password",
       [&] { sim.state({{"databases", {{"mongodb", {{"alice_shop", {{"password", "changed elsewhere"}}}}}}}}); },
       "error|Could not connect to MongoDB: Authentication failed."},
      // A panel of its own pointed there; as(..) talks to it from now on.
      {"connection refused", [&] { start(config(nowhere), {.agent = true, .box = true}); },
       "error|Could not connect to MongoDB: No suitable servers found (`serverSelectionTryOnce` set): [connection "
       "refused calling hello on '" + nowhere + "']"},
  };
  for (const auto& f : failures) {
    f.arrange();
    r = as(alice).get(home());
    EXPECT_EQ(r.code, 303) << f.what;
    EXPECT_EQ(r.header.get("Location"), "/databases/" + shop) << f.what;
    EXPECT_EQ(r.flash(), f.flash) << f.what;
  }
  ::close(unheard);

  // The panel still points at the dead port here, so getting this flash and not the refused
  // connection shows that the stored password is decrypted before anything is dialled.
  exec("UPDATE user_databases SET password_encrypted = 'garbage' WHERE id = '" + shop + "'");
  r = as(alice).get(home());
  EXPECT_EQ(r.flash(), "error|The stored password cannot be read. Generate a new one first.");
}

// The audit row keeps the name of the command and not its text, so values typed into a command
// stay out of the log. A row is expected for commands that fail as well.
TEST_F(Mongo, CommandsAreRunAndAuditedByName) {
  auto r = as(alice).post(home() + "/command", {{"command", "{\"dbStats\": 1}"}});
  EXPECT_EQ(r.code, 200);
  EXPECT_TRUE(r.has(html("\"db\": \"alice_shop\""))) << r.body;
  EXPECT_EQ(audit("database.mongo_command"),
            "database " + shop + R"( {"name": "alice_shop", "command": "dbStats"})");
  // text is what is posted, name is what the audit row must show, and fails tells whether the page
  // must carry a form error.
  struct Case {
    std::string text, name;
    bool fails;
  };
  // The last two cases sit on either side of the length limit for a recorded name: 40 characters
  // are kept whole, 41 give an empty name. The limit touches the audit only, since the command
  // with 41 still runs without an error.
  const Case cases[] = {
      {R"( { "ping" : 1 } )", "ping", false},
      {R"({'ping': 1})", "ping", true},  // not JSON, but the name reads
      {"no colon here", "", true},
      {"", "", true},
      {"{\"" + std::string(41, 'x') + "\": 1}", "", false},  // echoed by the stand-in
      {"{\"" + std::string(40, 'x') + "\": 1}", std::string(40, 'x'), false},
  };
  for (const auto& c : cases) {
    r = as(alice).post(home() + "/command", {{"command", c.text}});
    EXPECT_EQ(r.code, 200) << c.text;
    EXPECT_EQ(audit("database.mongo_command"),
              "database " + shop + R"( {"name": "alice_shop", "command": ")" + c.name + "\"}")
        << c.text;
    // A failed command is still a 200 page; the form error is what tells failure from success, so
    // its presence is compared with fails.
    EXPECT_EQ(!formError(r.body).empty(), c.fails) << c.text << formError(r.body);
  }
  r = as(alice).post(home() + "/command", {{"command", " "}});
  EXPECT_EQ(formError(r.body), html(R"(invalid input: give a command, such as {"dbStats": 1})"));
}

TEST_F(Mongo, CollectionsCreatedAndDropped) {
  // The spaces around the name are there to be trimmed: the redirect, the flash and the audit row
  // below all have plain orders.
  auto r = as(alice).post(home() + "/collections", {{"action", "create"}, {"name", " orders "}});
  EXPECT_EQ(r.header.get("Location"), home() + "/c?c=orders");
  EXPECT_EQ(r.flash(), "ok|Created the collection orders.");
  EXPECT_EQ(audit("database.mongo_collection_create"),
            "database " + shop + R"( {"name": "alice_shop", "collection": "orders"})");
  r = as(alice).post(home() + "/collections", {{"action", "create"}, {"name", "system.x"}});
  EXPECT_EQ(r.header.get("Location"), home());
  EXPECT_EQ(r.flash(), "error|Could not create the collection: invalid input: a collection name is 1-120 letters, "
                       "digits, '_', '-' and '.', and does not start with system.");
  // Unlike the name on creation, the confirmation is compared exactly, so one trailing space is
  // enough to refuse the drop and the collection must still be listed afterwards.
  r = as(alice).post(home() + "/collections", {{"action", "drop"}, {"name", "orders"}, {"confirm", "orders "}});
  EXPECT_EQ(r.flash(), "error|Type the collection name to confirm.");
  EXPECT_TRUE(as(alice).get(home()).has(">orders</a>"));
  r = as(alice).post(home() + "/collections", {{"action", "drop"}, {"name", "orders"}, {"confirm", "orders"}});
  EXPECT_EQ(r.header.get("Location"), home());
  EXPECT_EQ(r.flash(), "ok|Dropped the collection orders.");
  EXPECT_EQ(audit("database.mongo_collection_drop"),
            "database " + shop + R"( {"name": "alice_shop", "collection": "orders"})");
  // The collection is already gone, so the server refuses. A failed drop returns to the
  // collection's page, while a successful one goes to the list.
  r = as(alice).post(home() + "/collections", {{"action", "drop"}, {"name", "orders"}, {"confirm", "orders"}});
  EXPECT_EQ(r.header.get("Location"), home() + "/c?c=orders");
  EXPECT_TRUE(r.flash().starts_with("error|Could not drop the collection: ")) << r.flash();
  EXPECT_EQ(as(alice).post(home() + "/collections", {{"action", "rename"}, {"name", "x"}}).code, 404);
}

TEST_F(Mongo, PagesOfTwentyDocuments) {
  auto c = conn();
  // 41 documents at 20 a page make pages of 20, 20 and 1, so page 3 must show n 41 and not n 40,
  // which closes page 2.
  for (int i = 1; i <= 41; ++i) c->Insert(ctx, "items", "{\"n\": " + std::to_string(i) + "}");
  auto r = page("c=items&p=3");
  ASSERT_EQ(r.code, 200);
  EXPECT_TRUE(r.has("Page 3 of 3"));
  EXPECT_TRUE(r.has(html("{\"_id\":")) && r.has(html(",\"n\":41}")));
  EXPECT_FALSE(r.has(html(",\"n\":40}")));
  EXPECT_TRUE(r.has("href=\"" + home() + "/c?c=items&amp;p=2\" rel=\"prev\""));
  EXPECT_FALSE(r.has("rel=\"next\""));
  // Zero, negative numbers, text and anything of seven digits fall back to page 1. The highest
  // page taken as given is 999999, tried next.
  for (std::string p : {"0", "1", "-3", "abc", "1000000"}) EXPECT_TRUE(page("c=items&p=" + p).has("Page 1 of 3")) << p;
  // A page number within the limit but past the end is not pulled back to the last page; it shows
  // an empty page under its own number.
  r = page("c=items&p=999999");
  EXPECT_TRUE(r.has("Page 999999 of 3"));
  EXPECT_TRUE(r.has("No documents."));

  // A filtered page 2 keeps the filter and the sort in its links.
  r = page("c=items&q=%7B%22n%22%3A%7B%22%24gt%22%3A10%7D%7D&s=%7B%22n%22%3A-1%7D&p=2");
  EXPECT_TRUE(r.has("Page 2 of 2"));
  EXPECT_TRUE(r.has(html(",\"n\":21}")));
  EXPECT_TRUE(r.has("href=\"" + home() + "/c?c=items&amp;p=1&amp;q=%7B%22n%22%3A%7B%22%24gt%22%3A10%7D%7D&amp;s=%7B%22n%22%3A-1%7D\" rel=\"prev\"")) << r.body;
  r = page("c=items&q=%7B%22n%22%3A0%7D");
  EXPECT_TRUE(r.has("No documents match the filter."));
  // This is [1], valid JSON but an array, so the filter is refused in the form on a page that
  // still answers 200.
  r = page("c=items&q=%5B1%5D");
  EXPECT_EQ(r.code, 200);
  EXPECT_TRUE(formError(r.body).starts_with("invalid input: The filter is not a JSON object: ")) << formError(r.body);

  r = as(alice).get(home() + "/c");
  EXPECT_EQ(r.header.get("Location"), home());
  EXPECT_EQ(r.flash(), "error|There is no collection named .");
  EXPECT_EQ(page("c=system.users").flash(), "error|There is no collection named system.users.");

  // A cursor that fails late: what was read, and the failure.
  sim.state({{"mongo_batch", 4}, {"mongo_fail", {{"getMore", {{"message", "cursor lost"}, {"times", 1}}}}}});
  r = page("c=items");
  EXPECT_EQ(formError(r.body), "cursor lost");
  EXPECT_TRUE(r.has(html(",\"n\":4}")));
  EXPECT_FALSE(r.has(html(",\"n\":5}")));
  // A listing that fails: the documents are still searched.
  sim.state({{"mongo_fail", {{"listCollections", {{"message", "listing broke"}, {"times", 0}}}}}});
  r = page("c=items");
  EXPECT_EQ(formError(r.body), "listing broke");
  // n 20 is the last document of a full first page, so the failed listing cost the page none of
  // its documents.
  EXPECT_TRUE(r.has(html(",\"n\":20}")));
}

TEST_F(Mongo, DocumentFormSavesAndDeletes) {
  conn()->CreateCollection(ctx, "people");
  auto r = as(alice).get(home() + "/doc?c=people");
  EXPECT_TRUE(r.has("New document"));
  EXPECT_TRUE(r.has(">{\n  \n}</textarea>"));
  r = as(alice).post(home() + "/doc", {{"c", "people"}, {"id", ""}, {"json", "{\"name\": \"Ann\"}"}, {"action", "save"}});
  EXPECT_EQ(r.header.get("Location"), home() + "/c?c=people");
  // An ObjectId in extended JSON is 35 characters long: 9 for {"$oid":" then 24 hex digits and 2
  // for the closing quote and brace.
  std::string id = r.flash().substr(r.flash().find('{'), 35);
  EXPECT_EQ(r.flash(), "ok|Saved the document " + id + ".");
  EXPECT_TRUE(id.starts_with(R"({"$oid":")"));
  EXPECT_EQ(audit("database.mongo_doc_save"), "database " + shop + R"( {"name": "alice_shop", "collection": "people"})");

  // The id holds braces, quotes and a dollar sign, so it has to be encoded to survive as a query
  // parameter.
  http::Values q;
  q.set("c", "people");
  q.set("id", id);
  r = as(alice).get(home() + "/doc?" + q.encode());
  EXPECT_TRUE(r.has("Edit document"));
  EXPECT_TRUE(r.has(html("\"name\": \"Ann\"")));
  // Broken JSON comes back as 422 with the typed text still in the box, so the edit is not lost.
  // The < in it also checks that the text is escaped inside the textarea.
  r = as(alice).post(home() + "/doc", {{"c", "people"}, {"id", id}, {"json", "{\"name\": <Ann"}, {"action", "save"}});
  EXPECT_EQ(r.code, 422);
  EXPECT_TRUE(r.has(">" + html("{\"name\": <Ann") + "</textarea>"));
  EXPECT_TRUE(formError(r.body).starts_with("invalid input: The document is not a JSON object: "));
  r = as(alice).post(home() + "/doc", {{"c", "people"}, {"id", id}, {"json", "{\"name\": \"Anna\"}"}, {"action", "save"}});
  EXPECT_EQ(r.flash(), "ok|Saved the document " + id + ".");
  // The posted JSON had no _id, yet the document keeps its old one: saving replaces the other
  // fields under the id from the form.
  EXPECT_EQ(conn()->Get(ctx, "people", id).Line, R"({"_id":)" + id + R"(,"name":"Anna"})");

  r = as(alice).get(home() + "/doc?c=people&id=nonsense");
  EXPECT_EQ(r.flash(), "error|The document cannot be opened: invalid input: unknown document");
  r = as(alice).post(home() + "/doc", {{"c", "people"}, {"id", id}, {"action", "delete"}});
  EXPECT_EQ(r.flash(), "ok|Deleted the document.");
  EXPECT_EQ(audit("database.mongo_doc_delete"), "database " + shop + R"( {"name": "alice_shop", "collection": "people"})");
  r = as(alice).post(home() + "/doc", {{"c", "people"}, {"id", "x"}, {"action", "delete"}});
  EXPECT_EQ(r.flash(), "error|Could not delete the document: invalid input: unknown document");
  EXPECT_EQ(as(alice).post(home() + "/doc", {{"c", "people"}, {"action", "copy"}}).code, 404);
}

TEST_F(Mongo, IndexesCreatedAndDropped) {
  // Nothing created users beforehand; MongoDB makes a collection when its first index is created.
  // The name email_1 is the key and its direction joined.
  auto r = as(alice).post(home() + "/index", {{"c", "users"}, {"action", "create"}, {"keys", "{\"email\": 1}"}, {"unique", "1"}});
  EXPECT_EQ(r.header.get("Location"), home() + "/c?c=users#indexes");
  EXPECT_EQ(r.flash(), "ok|Created the index email_1.");
  EXPECT_EQ(audit("database.mongo_index_create"),
            "database " + shop + R"( {"name": "alice_shop", "index": "email_1", "collection": "users"})");
  r = page("c=users");
  EXPECT_TRUE(r.has("<code>email_1</code> <span class=\"badge\">unique</span>"));
  EXPECT_TRUE(r.has(html("{ \"email\": 1 }")));
  EXPECT_TRUE(r.has("data-confirm=\"Drop the index email_1?\""));
  EXPECT_FALSE(r.has("value=\"_id_\""));  // no Drop button for _id_
  // The page offers no button for this, so the request is posted by hand to check that the refusal
  // does not depend on the page.
  r = as(alice).post(home() + "/index", {{"c", "users"}, {"action", "drop"}, {"name", "_id_"}});
  EXPECT_EQ(r.flash(), "error|Could not drop the index: invalid input: the _id index cannot be dropped");
  r = as(alice).post(home() + "/index", {{"c", "users"}, {"action", "create"}, {"keys", ""}});
  EXPECT_EQ(r.flash(), "error|Could not create the index: invalid input: give the keys, such as {\"email\": 1}");
  r = as(alice).post(home() + "/index", {{"c", "users"}, {"action", "drop"}, {"name", "email_1"}});
  EXPECT_EQ(r.flash(), "ok|Dropped the index email_1.");
  EXPECT_EQ(audit("database.mongo_index_drop"),
            "database " + shop + R"( {"name": "alice_shop", "index": "email_1", "collection": "users"})");
}

// The dial seam: what the pages connect with, and every connection closed
// when its request ends, after a failure too, on a context that is not done.
struct Recorder : mongodb::Store {
  // Not owned: it points at the test's vector, because the recorder itself is gone by the time the
  // test looks. It must be set before the recorder is handed over.
  std::vector<std::string>* closed;
  // Notes the state of the context at closing, since a context already done could keep a real
  // connection from closing properly.
  void Close(const Context& c) override { closed->push_back(c.done() ? "done" : "open"); }
  // Three documents, 2048 bytes and one index; the home page must turn these into 3 documents, 2.0
  // KB and 1 indexes.
  std::vector<mongodb::Collection> Collections(const Context&) override { return {{"orders", "collection", 3, 2048, 1}}; }
  // Throws, as DropCollection does, so that two of the three requests in the test end in a failure
  // and their connections must be closed all the same.
  std::string Command(const Context&, const std::string&) override { throw Error("no such command"); }
  void CreateCollection(const Context&, const std::string&) override {}
  std::string CreateIndex(const Context&, const std::string&, const std::string&, bool) override { return "x_1"; }
  void Delete(const Context&, const std::string&, const std::string&) override {}
  void DropCollection(const Context&, const std::string&) override { throw Error("drop refused"); }
  void DropIndex(const Context&, const std::string&, const std::string&) override {}
  Found Find(const Context&, const std::string&, const std::string&, const std::string&, int64_t, int64_t) override {
    return {};
  }
  mongodb::Doc Get(const Context&, const std::string&, const std::string&) override { return {}; }
  std::vector<mongodb::Index> Indexes(const Context&, const std::string&) override { return {}; }
  std::string Insert(const Context&, const std::string&, const std::string&) override { return "1"; }
  void Replace(const Context&, const std::string&, const std::string&, const std::string&) override {}
};

TEST_F(Mongo, TheDialSeamAndClosing) {
  std::vector<std::string> dialled, closed;
  // Both vectors are captured by reference, and the dialler records the credentials it was given
  // before it hands out a new recorder.
  web::setMongoDial(srv, [&](const Context&, const std::string& db, const std::string& user, const std::string& pw) {
    dialled.push_back(db + " " + user + " " + pw);
    auto r = std::make_unique<Recorder>();
    r->closed = &closed;
    return std::unique_ptr<mongodb::Store>(std::move(r));
  });
  auto pw = sim.state()["databases"]["mongodb"]["alice_shop"]["password"].get<std::string>();
  auto r = as(alice).get(home());
  EXPECT_TRUE(r.has("3 documents · 2.0 KB · 1 indexes")) << r.body;
  r = as(alice).post(home() + "/command", {{"command", "{\"nope\": 1}"}});
  EXPECT_EQ(formError(r.body), "no such command");
  r = as(alice).post(home() + "/collections", {{"action", "drop"}, {"name", "orders"}, {"confirm", "orders"}});
  EXPECT_EQ(r.flash(), "error|Could not drop the collection: drop refused");
  // Three requests, three dials with the same database, user and password: a connection is not
  // carried over from one request to the next.
  EXPECT_EQ(dialled, std::vector<std::string>(3, "alice_shop alice_shop " + pw));
  // One close for each dial, the two failed requests included, and each on a context that was
  // still live.
  EXPECT_EQ(closed, std::vector<std::string>(3, "open"));
}

// Strings with bytes that are no UTF-8 reach the page as U+FFFD; the page
// used to fail with a 500.
TEST_F(Mongo, BrokenUTF8IsShownNotFatal) {
  auto pw = sim.state()["databases"]["mongodb"]["alice_shop"]["password"].get<std::string>();
  // The C driver is used directly because the insert below needs an option that turns off the
  // client's own validation.
  mongoc_uri_t* uri = mongoc_uri_new(("mongodb://" + sim.process().mongo + "/?directConnection=true").c_str());
  mongoc_uri_set_username(uri, "alice_shop");
  mongoc_uri_set_password(uri, pw.c_str());
  // The user is defined in alice_shop itself; without this the driver would authenticate against
  // admin.
  mongoc_uri_set_auth_source(uri, "alice_shop");
  mongoc_client_t* client = mongoc_client_new_from_uri(uri);
  mongoc_collection_t* coll = mongoc_client_get_collection(client, "alice_shop", "notes");
  bson_t doc = BSON_INITIALIZER, opts = BSON_INITIALIZER;
  // The 6 is the length in bytes: c, a, f, 0xE9, a space and 0xFF. The two high bytes are not
  // valid UTF-8 where they stand. The -1 lets the driver measure the key.
  bson_append_utf8(&doc, "text", -1, "caf\xe9 \xff", 6);
  BSON_APPEND_BOOL(&opts, "validate", false);  // the client would refuse to send it
  bson_error_t err;
  ASSERT_TRUE(mongoc_collection_insert_one(coll, &doc, &opts, nullptr, &err)) << err.message;
  bson_destroy(&doc);
  bson_destroy(&opts);
  // The collection handle belongs to the client, so it is released first.
  mongoc_collection_destroy(coll);
  mongoc_client_destroy(client);
  mongoc_uri_destroy(uri);

  auto r = page("c=notes");
  EXPECT_EQ(r.code, 200);
  // Each bad byte becomes one U+FFFD, written here as its three UTF-8 bytes, and the readable text
  // around them is kept.
  EXPECT_TRUE(r.has("caf\xef\xbf\xbd \xef\xbf\xbd")) << r.body;
}

}  // namespace
