// The MongoDB browser pages: the database's home with the command box, a
// collection's documents (20 a page, with a filter and a sort) and indexes,
// the document form, and the changes they post. Every request opens its own
// connection and closes it when it ends.
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/strings.h"
#include "http/http.h"
#include "secrets/secrets.h"
#include "web/core/page.h"
#include "web/databases/databases.h"
#include "web/mongodb/mongodb.h"

namespace velqor::web {

namespace {

// Used for the skip, the limit and the page count in mongoDocs, which must agree or the links
// would miss or repeat documents.
constexpr int64_t kPerPage = 20;

// Kept per server through areaState: setMongoDial writes it and mongoOpen reads it. An empty
// mongoDial means the configured address is dialled.
struct mongoState {
  std::mutex mu;  // guards mongoDial
  MongoDial mongoDial;
};

std::string errText(const std::exception& e) { return mongodb::validText(e.what()); }

// What both browser pages render.
struct mongoData {
  store::Database DB;
  // Unset means not read yet, and mongoRender then reads it. A handler that has tried already, or
  // needs no list, sets an empty vector to prevent that read.
  std::optional<std::vector<mongodb::Collection>> Collections;
  std::string Coll;
  std::vector<mongodb::Doc> Docs;
  std::vector<mongodb::Index> Indexes;
  std::string Filter;
  std::string Sort;
  int64_t Total = 0;
  int64_t Page = 1;
  int64_t Pages = 1;
  std::string PrevLink;
  std::string NextLink;
  // The document in the form; an empty ID marks a new one, which mongoDocSave inserts instead of
  // replacing.
  mongodb::Doc Doc;
  std::string Command;
  std::string Result;
  std::string Error;
};

std::string homeLink(const store::Database& db) { return "/databases/" + db.ID + "/mongo"; }

// The collection's page with the extra query values; keys sorted, values escaped.
std::string collLink(const std::string& coll, const http::Values& extra, const store::Database& db) {
  http::Values v = extra;
  v.set("c", coll);
  return homeLink(db) + "/c?" + v.encode();
}
std::string collLink(const std::string& coll, const store::Database& db) { return collLink(coll, {}, db); }

// Links are built from the raw names and ids, while the names and ids shown go through validText.
// A link therefore still reaches its object when validText changes the text on the page. Keep the
// two apart when adding fields.
void to_json(nlohmann::json& j, const mongoData& d) {
  using mongodb::validText;
  const auto& db = d.DB;
  nlohmann::json colls = nlohmann::json::array();
  for (const auto& c : d.Collections.value_or(std::vector<mongodb::Collection>{}))
    colls.push_back({{"Name", validText(c.Name)},
                     {"Link", collLink(c.Name, db)},
                     {"Open", c.Name == d.Coll},
                     {"View", c.Type == "view"},
                     {"Count", c.Count},
                     {"Size", humanBytes(c.Size)},
                     {"IndexCount", c.Indexes}});
  nlohmann::json docs = nlohmann::json::array();
  // EditLink finds its document by the id alone, so HasID tells the page when x.ID is empty and
  // the link has nothing to open.
  for (const auto& x : d.Docs) {
    http::Values q;
    q.set("c", d.Coll);
    q.set("id", x.ID);
    docs.push_back({{"ID", validText(x.ID)},
                    {"HasID", !x.ID.empty()},
                    {"JSON", x.JSON},
                    {"Line", x.Line},
                    {"EditLink", homeLink(db) + "/doc?" + q.encode()}});
  }
  nlohmann::json indexes = nlohmann::json::array();
  // MongoDB does not allow the index on _id, named _id_, to be dropped, so that one is marked as
  // not droppable.
  for (const auto& x : d.Indexes)
    indexes.push_back({{"Name", validText(x.Name)},
                       {"Keys", x.Keys},
                       {"Unique", x.Unique},
                       {"Droppable", x.Name != "_id_"}});
  http::Values newDoc;
  newDoc.set("c", d.Coll);
  j = {{"DBID", db.ID},
       {"DBName", db.Name},
       {"HomeLink", homeLink(db)},
       {"Collections", colls},
       {"AnyCollections", !colls.empty()},
       {"Coll", validText(d.Coll)},
       {"Home", d.Coll.empty()},
       {"CollLink", collLink(d.Coll, db)},
       {"NewDocLink", homeLink(db) + "/doc?" + newDoc.encode()},
       {"Docs", docs},
       {"Indexes", indexes},
       {"Filter", validText(d.Filter)},
       {"Sort", validText(d.Sort)},
       {"Filtered", !d.Filter.empty() || !d.Sort.empty()},
       {"HasFilter", !d.Filter.empty()},
       {"Total", d.Total},
       {"TotalText", std::to_string(d.Total)},
       {"Page", d.Page},
       {"Pages", d.Pages},
       {"Multi", d.Pages > 1},
       {"PrevLink", d.PrevLink},
       {"NextLink", d.NextLink},
       {"DocID", validText(d.Doc.ID)},
       {"DocJSON", validText(d.Doc.JSON)},
       {"Command", validText(d.Command)},
       {"Result", d.Result},
       {"Error", validText(d.Error)}};
}

// The connection of one request: closed when the handler ends, whatever
// happened, on a context the request's end does not cancel.
struct opened {
  std::unique_ptr<mongodb::Store> st;
  store::Database db;
  // Borrowed, and read by the destructor: the page must outlive this object, which holds when it
  // is a local of the handler.
  const Page* p = nullptr;
  opened() = default;
  // A move empties st in the source, whose destructor then returns at once. So the connection is
  // closed once, by the last holder, although mongoOpen hands the object out through an optional.
  opened(opened&&) = default;
  ~opened() {
    if (!st) return;
    try {
      // Closing can throw, and an exception leaving a destructor would end the process, so it is
      // caught and logged here.
      st->Close(p->ctx().detached());
    } catch (const std::exception& e) {
      p->warn("close MongoDB connection", e);
    }
  }
};

// Every handler here starts with this. An empty result means the request is not to go on: the
// handler returns without writing anything more. Otherwise the result owns the connection for the
// rest of the handler.
std::optional<opened> mongoOpen(Page& p) {
  auto db = visibleDB(p);
  if (!db) return std::nullopt;
  // The id may name a database of another engine, which has no MongoDB pages and is answered as
  // not found.
  if (db->Engine != "mongodb") {
    p.notFound();
    return std::nullopt;
  }
  const std::string back = "/databases/" + db->ID;
  std::string password;
  try {
    password = openDatabasePassword(p.s, *db);
  } catch (const std::exception& e) {
    p.warn("open database password", e);
    p.fail(back, "The stored password cannot be read. Generate a new one first.");
    return std::nullopt;
  }
  MongoDial dial;
  {
    auto& st = p.s.areaState<mongoState>();
    // The function is copied under the lock and called after it is released, so a slow connection
    // does not hold up other requests or setMongoDial.
    std::lock_guard lk(st.mu);
    dial = st.mongoDial;
  }
  opened o;
  o.db = *db;
  o.p = &p;
  try {
    if (dial) {
      o.st = dial(p.ctx(), db->Name, db->DBUser, password);
    } else {
      auto addr = p.cfg().MongoAddr.empty() ? std::string("127.0.0.1:27017") : p.cfg().MongoAddr;
      o.st = mongodb::Dial(p.ctx(), addr, db->Name, db->DBUser, password);
    }
  } catch (const std::exception& e) {
    p.fail(back, "Could not connect to MongoDB: " + errText(e));
    return std::nullopt;
  }
  return o;
}

// Fills in the collection list unless the handler has done so, then shows the page. Call it last,
// with the handler's own results and error already in d.
void mongoRender(Page& p, opened& o, mongoData& d, int status = 200) {
  if (!d.Collections) {
    try {
      d.Collections = o.st->Collections(p.ctx());
    } catch (const std::exception& e) {
      d.Collections.emplace();
      // The handler's own error comes first; a failure to list the collections is shown only when
      // there is no other.
      if (d.Error.empty()) d.Error = errText(e);
    }
  }
  std::string title = d.Coll.empty() ? o.db.Name : d.Coll + " · " + o.db.Name;
  p.show("database_mongo", mongodb::validText(title), d, status);
}

// Adds the database's name to whatever details the caller gives, so callers pass only what is
// special to their action and must not use the key "name" themselves.
void auditMongo(Page& p, const store::Database& db, const std::string& action, nlohmann::json details) {
  details["name"] = db.Name;
  p.audit(action, "database", db.ID, std::move(details));
}

void mongoHome(Page& p) {
  auto o = mongoOpen(p);
  if (!o) return;
  mongoData d;
  d.DB = o->db;
  // A harmless read command to start from, since the box would otherwise be empty.
  d.Command = "{\"dbStats\": 1}";
  mongoRender(p, *o, d);
}

// The command's name for the audit: the text before the first colon of the
// object, without blanks and quotes; empty without a colon or past 40 bytes.
std::string firstKey(std::string_view text) {
  auto t = str::trimSpace(text);
  // For {"dbStats": 1} the brace goes here, the text before the colon is "dbStats" with its
  // quotes, and the loops below strip those to leave dbStats.
  if (!t.empty() && t.front() == '{') t.remove_prefix(1);
  t = str::trimSpace(t);
  auto colon = t.find(':');
  if (colon == std::string_view::npos) return "";
  auto name = str::trimSpace(t.substr(0, colon));
  while (!name.empty() && (name.front() == '"' || name.front() == '\'')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == '"' || name.back() == '\'')) name.remove_suffix(1);
  // A longer text is dropped whole, not cut, so the audit holds no fragment of it.
  return name.size() <= 40 ? std::string(name) : "";
}

void mongoCommand(Page& p) {
  auto o = mongoOpen(p);
  if (!o) return;
  mongoData d;
  d.DB = o->db;
  d.Command = p.form("command");
  try {
    d.Result = o->st->Command(p.ctx(), d.Command);
  } catch (const std::exception& e) {
    d.Error = errText(e);
  }
  // Runs after success and failure alike, so refused commands are audited too. Only the command's
  // name is recorded: its arguments may hold the customer's data.
  auditMongo(p, o->db, "database.mongo_command", {{"command", mongodb::validText(firstKey(d.Command))}});
  mongoRender(p, *o, d);
}

void mongoCollections(Page& p) {
  auto o = mongoOpen(p);
  if (!o) return;
  const auto& db = o->db;
  // Trimmed once here, so the create, the drop, the audit and the links all use the same name.
  std::string name(str::trimSpace(p.form("name")));
  auto action = p.form("action");
  if (action == "create") {
    try {
      o->st->CreateCollection(p.ctx(), name);
    } catch (const std::exception& e) {
      return p.fail(homeLink(db), "Could not create the collection: " + errText(e));
    }
    auditMongo(p, db, "database.mongo_collection_create", {{"collection", name}});
    return p.ok(collLink(name, db), "Created the collection " + name + ".");
  }
  if (action == "drop") {
    // Checked before the drop, which cannot be undone. The confirmation is compared untrimmed and
    // must match exactly, case included.
    if (p.form("confirm") != name) return p.fail(collLink(name, db), "Type the collection name to confirm.");
    try {
      o->st->DropCollection(p.ctx(), name);
    } catch (const std::exception& e) {
      return p.fail(collLink(name, db), "Could not drop the collection: " + errText(e));
    }
    auditMongo(p, db, "database.mongo_collection_drop", {{"collection", mongodb::validText(name)}});
    return p.ok(homeLink(db), "Dropped the collection " + mongodb::validText(name) + ".");
  }
  p.notFound();
}

void mongoDocs(Page& p) {
  auto o = mongoOpen(p);
  if (!o) return;
  const auto& db = o->db;
  auto q = p.r.url.query();
  mongoData d;
  d.DB = db;
  d.Coll = q.get("c");
  d.Filter = q.get("q");
  d.Sort = q.get("s");
  // A missing, unreadable or out-of-range page number leaves page 1. The upper bound also keeps
  // the skip below small: (999999 - 1) * 20 is far from overflowing.
  if (int64_t n = 0; str::parseInt64(q.get("p"), n) && n >= 2 && n <= 999999) d.Page = n;
  bool listed = true;
  try {
    d.Collections = o->st->Collections(p.ctx());
  } catch (const std::exception& e) {
    // An engaged but empty list keeps mongoRender from asking the server a second time after this
    // failure.
    d.Collections.emplace();
    d.Error = errText(e);
    listed = false;
  }
  // Without a list nothing can be said about the name, so the check is skipped and Find is still
  // tried. With one, an unknown name goes back to the home page instead of showing an empty
  // collection.
  if (listed) {
    bool known = false;
    for (const auto& c : *d.Collections) known = known || c.Name == d.Coll;
    if (!known) return p.fail(homeLink(db), "There is no collection named " + mongodb::validText(d.Coll) + ".");
  }
  try {
    // Pages count from 1, so page 3 skips (3 - 1) * 20 = 40 documents and asks for the next 20.
    auto found = o->st->Find(p.ctx(), d.Coll, d.Filter, d.Sort, (d.Page - 1) * kPerPage, kPerPage);
    d.Docs = std::move(found.Docs);
    d.Total = found.Total;
  } catch (const mongodb::FindError& e) {
    // The error carries what was found before it; those documents are shown together with the
    // message.
    d.Docs = e.Partial.Docs;
    d.Total = e.Partial.Total;
    d.Error = errText(e);
  } catch (const std::exception& e) {
    d.Error = errText(e);
  }
  // Rounds up: 41 documents give (41 + 19) / 20 = 3 pages. An empty result still counts as one
  // page.
  d.Pages = std::max<int64_t>(1, (d.Total + kPerPage - 1) / kPerPage);
  // The filter and the sort must travel with both links, or the next page would belong to a
  // different listing.
  http::Values keep;
  if (!d.Filter.empty()) keep.set("q", d.Filter);
  if (!d.Sort.empty()) keep.set("s", d.Sort);
  if (d.Page > 1) {
    auto v = keep;
    v.set("p", std::to_string(d.Page - 1));
    d.PrevLink = collLink(d.Coll, v, db);
  }
  // A page number past the end gets no next link but keeps its previous one, so the reader can
  // step back.
  if (d.Page < d.Pages) {
    auto v = keep;
    v.set("p", std::to_string(d.Page + 1));
    d.NextLink = collLink(d.Coll, v, db);
  }
  try {
    d.Indexes = o->st->Indexes(p.ctx(), d.Coll);
  } catch (const std::exception&) {
    // The list stays empty; the page does without it.
  }
  mongoRender(p, *o, d);
}

void showDocForm(Page& p, const store::Database& db, const mongoData& d, int status = 200) {
  p.show("database_mongo_doc", mongodb::validText(d.Coll + " · " + db.Name), d, status);
}

void mongoDocForm(Page& p) {
  auto o = mongoOpen(p);
  if (!o) return;
  auto q = p.r.url.query();
  mongoData d;
  d.DB = o->db;
  d.Collections.emplace();  // the form lists none
  d.Coll = q.get("c");
  // The starting text for a new document; it is replaced when an id is given and the document is
  // read.
  d.Doc.JSON = "{\n  \n}";
  if (auto id = q.get("id"); !id.empty()) {
    try {
      d.Doc = o->st->Get(p.ctx(), d.Coll, id);
    } catch (const std::exception& e) {
      return p.fail(collLink(d.Coll, o->db), "The document cannot be opened: " + errText(e));
    }
  }
  showDocForm(p, o->db, d);
}

void mongoDocSave(Page& p) {
  auto o = mongoOpen(p);
  if (!o) return;
  const auto& db = o->db;
  auto c = p.form("c"), id = p.form("id"), text = p.form("json"), action = p.form("action");
  auto back = collLink(c, db);
  if (action == "save") {
    try {
      // Insert returns the new document's id for the message below. When it throws, id is still
      // empty, so the form shown again posts another insert.
      if (!id.empty()) o->st->Replace(p.ctx(), c, id, text);
      else id = o->st->Insert(p.ctx(), c, text);
    } catch (const std::exception& e) {
      // The form is shown again with the text as typed, not a redirect, so that a mistake in the
      // JSON does not cost the user the edit.
      mongoData d;
      d.DB = db;
      d.Collections.emplace();
      d.Coll = c;
      d.Doc.ID = id;
      d.Doc.JSON = text;
      d.Error = errText(e);
      return showDocForm(p, db, d, 422);
    }
    auditMongo(p, db, "database.mongo_doc_save", {{"collection", mongodb::validText(c)}});
    return p.ok(back, "Saved the document " + mongodb::validText(id) + ".");
  }
  if (action == "delete") {
    try {
      o->st->Delete(p.ctx(), c, id);
    } catch (const std::exception& e) {
      return p.fail(back, "Could not delete the document: " + errText(e));
    }
    auditMongo(p, db, "database.mongo_doc_delete", {{"collection", mongodb::validText(c)}});
    return p.ok(back, "Deleted the document.");
  }
  p.notFound();
}

void mongoIndex(Page& p) {
  auto o = mongoOpen(p);
  if (!o) return;
  const auto& db = o->db;
  auto c = p.form("c"), action = p.form("action");
  // The fragment has to follow the encoded query; it brings the browser back to the index section
  // after either outcome.
  auto back = collLink(c, db) + "#indexes";
  if (action == "create") {
    std::string name;
    try {
      // Any non-empty value of "unique" counts as ticked. The server's answer supplies the index
      // name, which the form does not ask for.
      name = o->st->CreateIndex(p.ctx(), c, p.form("keys"), !p.form("unique").empty());
    } catch (const std::exception& e) {
      return p.fail(back, "Could not create the index: " + errText(e));
    }
    name = mongodb::validText(name);
    auditMongo(p, db, "database.mongo_index_create", {{"collection", mongodb::validText(c)}, {"index", name}});
    return p.ok(back, "Created the index " + name + ".");
  }
  if (action == "drop") {
    auto name = p.form("name");
    try {
      o->st->DropIndex(p.ctx(), c, name);
    } catch (const std::exception& e) {
      return p.fail(back, "Could not drop the index: " + errText(e));
    }
    name = mongodb::validText(name);
    auditMongo(p, db, "database.mongo_index_drop", {{"collection", mongodb::validText(c)}, {"index", name}});
    return p.ok(back, "Dropped the index " + name + ".");
  }
  p.notFound();
}

}  // namespace

void setMongoDial(const Server& s, MongoDial dial) {
  auto& st = s.areaState<mongoState>();
  // Requests may be reading the function at this moment, so it is replaced under the same lock
  // they copy it under.
  std::lock_guard lk(st.mu);
  st.mongoDial = std::move(dial);
}

void mongoRoutes(Routes& m) {
  // The home and the collection pages are GET requests that change nothing in the panel;
  // everything that runs a command or changes data is a POST.
  m.page("GET /databases/{id}/mongo", mongoHome);
  m.page("POST /databases/{id}/mongo/command", mongoCommand);
  m.page("POST /databases/{id}/mongo/collections", mongoCollections);
  m.page("GET /databases/{id}/mongo/c", mongoDocs);
  m.page("GET /databases/{id}/mongo/doc", mongoDocForm);
  m.page("POST /databases/{id}/mongo/doc", mongoDocSave);
  m.page("POST /databases/{id}/mongo/index", mongoIndex);
}

}  // namespace velqor::web
