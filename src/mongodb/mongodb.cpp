/*
 * Runs requests on one MongoDB database through libmongoc, taking and returning documents as text.
 * Dial builds the client, proves it with a ping and leaves the client and database handles in a
 * Conn, which the other methods share without a lock, so a Conn serves one thread at a time. A
 * method that takes a collection name or a text checks and parses it first, then sends the request
 * and turns the answer into text or plain fields. Refusals made here go through bad() and carry
 * ErrInvalidInput, while failures from the client library go through fail() and do not.
 */
#include "mongodb/mongodb.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>

#include "base/strings.h"
#include "mongodb/extjson.h"

namespace velqor::mongodb {

const Sentinel ErrInvalidInput{"invalid input"};

namespace {

constexpr int32_t kSelectMS = 5000;    // server selection
constexpr int32_t kConnectMS = 5000;   // connecting
constexpr int32_t kOperationMS = 20000;  // every operation (the socket's time-out)

// The client library writes its own diagnostics to standard output unless
// told otherwise; its failures reach the caller as errors instead.
void quiet(mongoc_log_level_t, const char*, const char*, void*) {}

// The library must be initialised once per process before its other functions are used; call_once
// also makes a second thread in Dial wait until this is done.
void init() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    mongoc_log_set_handler(quiet, nullptr);
  });
}

[[noreturn]] void fail(const bson_error_t& e) { throw Error(validText(e.message)); }

Error bad(const std::string& msg) { return Error(ErrInvalidInput, msg); }

// Applies the looser rule for existing names. Callers run it before they open a handle, so its
// throw has nothing to release.
void checkColl(const std::string& name) {
  if (!validCollection(name)) throw bad("unknown collection");
}

// Owners of the client library's handles.
struct Collection_ {
  mongoc_collection_t* c;
  ~Collection_() { mongoc_collection_destroy(c); }
};
// Declared after the Collection_ it reads from, so it is destroyed before it.
struct Cursor {
  mongoc_cursor_t* c;
  ~Cursor() { mongoc_cursor_destroy(c); }
};
// Starts as a valid empty document, so the destructor is right whether or not a call filled it,
// also when fail() throws past it.
struct Reply {
  bson_t b = BSON_INITIALIZER;
  ~Reply() { bson_destroy(&b); }
};

// The server may report a number as int32, int64 or double, and all three are taken. A missing or
// non-numeric field gives 0, so callers cannot tell it from a real zero.
int64_t numberOf(const bson_t& doc, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &doc, key) || !BSON_ITER_HOLDS_NUMBER(&it)) return 0;
  return bson_iter_as_int64(&it);
}
std::string textOf(const bson_t& doc, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &doc, key) || !BSON_ITER_HOLDS_UTF8(&it)) return "";
  uint32_t n = 0;
  const char* s = bson_iter_utf8(&it, &n);
  return std::string(s, n);
}

// Turns a document into text at once, because the cursor's memory holds good only until its next
// step. If _id occurs twice the last one counts: {"_id": 1, "_id": 2} gets the id of 2.
Doc docOf(const bson_t& doc) {
  Doc d;
  bson_iter_t it;
  bool found = false;
  bson_iter_t last;
  if (bson_iter_init(&it, &doc))
    while (bson_iter_next(&it))
      if (std::string_view(bson_iter_key(&it)) == "_id") {
        last = it;
        found = true;
      }
  d.ID = found ? idString(last) : "null";
  d.JSON = show(doc);
  d.Line = line(doc);
  return d;
}

// Runs of white space as one blank: { "email": 1 }.
std::string oneLine(const std::string& s) {
  std::string out;
  bool blank = false;
  // A run is only remembered here and written as one blank before the next character. So "{", a
  // newline, two blanks and "email" come out as { "email". Quotes are not considered, so runs
  // inside a key name shrink too.
  for (char c : s) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      blank = true;
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  if (blank) out += ' ';
  return out;
}

// The name the server is given for a new index: key_value for each key.
std::string indexName(const bson_t& keys) {
  // {"email": 1, "age": -1} gives email_1_age_-1, and {"body": "text"} gives body_text. The order
  // of the keys is kept, since it is part of what the index means.
  std::string name;
  bson_iter_t it;
  bson_iter_init(&it, &keys);
  while (bson_iter_next(&it)) {
    if (!name.empty()) name += '_';
    name += bson_iter_key(&it);
    name += '_';
    switch (bson_iter_type(&it)) {
      case BSON_TYPE_INT32:
      case BSON_TYPE_INT64:
        name += std::to_string(bson_iter_as_int64(&it));
        break;
      case BSON_TYPE_DOUBLE: {
        char b[64];
        // The shortest form is written, so 1.0 becomes "1" and yields the same name as the integer
        // 1.
        auto r = std::to_chars(b, b + sizeof b, bson_iter_double(&it));
        name.append(b, r.ptr);
        break;
      }
      case BSON_TYPE_UTF8:
        name += bson_iter_utf8(&it, nullptr);
        break;
      default:
        throw bad("an index key is 1, -1 or a text such as \"text\"");
    }
  }
  return name;
}

}  // namespace

// Lengths are in bytes and only ASCII passes. '.' and '-' are allowed after the first character,
// so "a.b" passes while ".a", "-a" and "a..b" do not.
bool validNewCollection(const std::string& name) {
  if (name.empty() || name.size() > 120) return false;
  auto ok = [](char c, bool first) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           (!first && (c == '.' || c == '-'));
  };
  for (size_t i = 0; i < name.size(); ++i)
    if (!ok(name[i], i == 0)) return false;
  return !str::hasPrefix(name, "system.") && name.find("..") == std::string::npos;
}

// Looser than the rule for new names, so that collections made by other programs stay reachable.
// The explicit length 2 puts the NUL byte into the refused set; without it the set would end at
// '$', and a name holding a NUL would be cut short by c_str() and reach another collection.
bool validCollection(const std::string& name) {
  return !name.empty() && name.size() <= 255 && name.find_first_of(std::string("$\0", 2)) == std::string::npos &&
         !str::hasPrefix(name, "system.");
}

std::unique_ptr<Conn> Dial(const Context& ctx, const std::string& address, const std::string& database,
                           const std::string& user, const std::string& password) {
  init();
  bson_error_t err{};
  mongoc_uri_t* uri = mongoc_uri_new_with_error(("mongodb://" + address + "/").c_str(), &err);
  if (!uri) fail(err);
  // The socket time-out comes from the caller's deadline: 3 seconds left give 3000, a passed
  // deadline gives 1, and none gives 20000. The clamp runs in 64 bits before the narrowing. The
  // value stays for the whole life of the connection, as the later methods do not look at their
  // contexts.
  int32_t opMS = kOperationMS;
  if (auto left = ctx.remaining())
    opMS = static_cast<int32_t>(std::clamp<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(*left).count(), 1, kOperationMS));
  // The credentials go in through the options: a password may hold '@', ':'
  // or '/', which a connection string would have to escape.
  bool ok = mongoc_uri_set_option_as_bool(uri, MONGOC_URI_DIRECTCONNECTION, true) &&
            mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, kSelectMS) &&
            mongoc_uri_set_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, kConnectMS) &&
            mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SOCKETTIMEOUTMS, opMS) &&
            mongoc_uri_set_option_as_int32(uri, MONGOC_URI_MAXPOOLSIZE, 2) &&
            mongoc_uri_set_appname(uri, "velqor-panel") && mongoc_uri_set_username(uri, user.c_str()) &&
            mongoc_uri_set_password(uri, password.c_str()) && mongoc_uri_set_auth_source(uri, database.c_str());
  if (!ok) {
    mongoc_uri_destroy(uri);
    throw bad("the user name, password or database name is not valid UTF-8");
  }
  // The client keeps its own copy of the URI, so ours is freed right after, whether or not this
  // succeeded.
  mongoc_client_t* client = mongoc_client_new_from_uri_with_error(uri, &err);
  mongoc_uri_destroy(uri);
  if (!client) fail(err);
  mongoc_client_set_error_api(client, MONGOC_ERROR_API_VERSION_2);
  // The constructor is private, which rules out make_unique. The client is handed over at once so
  // that a throw further down still frees it.
  std::unique_ptr<Conn> c(new Conn());
  c->client = client;
  // Creating a client does not contact the server yet. The ping forces the connection and the
  // login, so a wrong password shows up here and not in the first real request.
  bson_t ping = BSON_INITIALIZER;
  BSON_APPEND_INT32(&ping, "ping", 1);
  Reply reply;
  bool pinged = mongoc_client_command_simple(client, "admin", &ping, nullptr, &reply.b, &err);
  bson_destroy(&ping);
  if (!pinged) fail(err);  // c's destructor disconnects
  c->db = mongoc_client_get_database(client, database.c_str());
  return c;
}

Conn::~Conn() { Close(Context::background()); }

void Conn::Close(const Context&) {
  // The database handle belongs to the client and must go first. Clearing both pointers lets the
  // destructor run after an explicit Close; the other methods use db unchecked and must not be
  // called after it.
  if (db) mongoc_database_destroy(db);
  if (client) mongoc_client_destroy(client);  // ends the sessions and the connection
  db = nullptr;
  client = nullptr;
}

std::vector<Collection> Conn::Collections(const Context&) {
  std::vector<Collection> out;
  {
    Cursor cur{mongoc_database_find_collections_with_opts(db, nullptr)};
    const bson_t* entry = nullptr;
    // The loop ends in the same way at the last entry and on a failure, so the cursor's error has
    // to be asked for afterwards.
    while (mongoc_cursor_next(cur.c, &entry)) {
      Collection c;
      c.Name = textOf(*entry, "name");
      c.Type = textOf(*entry, "type");
      // validCollection refuses these names, so listing them would offer collections that the
      // other methods reject.
      if (str::hasPrefix(c.Name, "system.")) continue;
      out.push_back(std::move(c));
    }
    bson_error_t err{};
    if (mongoc_cursor_error(cur.c, &err)) fail(err);
  }
  for (auto& c : out) {
    // A view stores no data of its own and has no such statistics; its numbers stay 0.
    if (c.Type == "view") continue;
    bson_t cmd = BSON_INITIALIZER;
    BSON_APPEND_UTF8(&cmd, "collStats", c.Name.c_str());
    Reply reply;
    bson_error_t err{};
    // A collection whose statistics cannot be read is still listed, with zeros, instead of failing
    // the whole list.
    if (mongoc_database_command_simple(db, &cmd, nullptr, &reply.b, &err)) {
      c.Count = numberOf(reply.b, "count");
      c.Size = numberOf(reply.b, "size");
      c.Indexes = static_cast<int>(numberOf(reply.b, "nindexes"));
    }
    bson_destroy(&cmd);
  }
  return out;
}

void Conn::CreateCollection(const Context&, const std::string& name) {
  if (!validNewCollection(name))
    throw bad("a collection name is 1-120 letters, digits, '_', '-' and '.', and does not start with system.");
  bson_error_t err{};
  // The returned handle only tells success from failure here and is released straight away.
  mongoc_collection_t* c = mongoc_database_create_collection(db, name.c_str(), nullptr, &err);
  if (!c) fail(err);
  mongoc_collection_destroy(c);
}

void Conn::DropCollection(const Context&, const std::string& name) {
  checkColl(name);
  Collection_ c{mongoc_database_get_collection(db, name.c_str())};
  bson_error_t err{};
  if (!mongoc_collection_drop_with_opts(c.c, nullptr, &err)) fail(err);
}

Store::Found Conn::Find(const Context&, const std::string& coll, const std::string& filter, const std::string& sort,
                        int64_t skip, int64_t limit) {
  checkColl(coll);
  // Blank text parses to an empty document, which as a filter matches every document.
  auto f = parse(filter, "The filter");
  auto s = parse(sort, "The sort order");
  Collection_ c{mongoc_database_get_collection(db, coll.c_str())};
  bson_error_t err{};
  Found out;
  // Counted by a separate request before the page is read, so Total can differ from what the
  // cursor sees if data changes in between. A negative count means failure.
  out.Total = mongoc_collection_count_documents(c.c, f.get(), nullptr, nullptr, nullptr, &err);
  if (out.Total < 0) fail(err);
  Bson opts;
  BSON_APPEND_INT64(opts.get(), "skip", skip);
  BSON_APPEND_INT64(opts.get(), "limit", limit);
  if (!s.empty()) BSON_APPEND_DOCUMENT(opts.get(), "sort", s.get());
  Cursor cur{mongoc_collection_find_with_opts(c.c, f.get(), opts.get(), nullptr)};
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cur.c, &doc)) out.Docs.push_back(docOf(*doc));
  if (mongoc_cursor_error(cur.c, &err)) {
    if (out.Docs.empty()) fail(err);
    throw FindError(validText(err.message), std::move(out));
  }
  return out;
}

Doc Conn::Get(const Context&, const std::string& coll, const std::string& id) {
  checkColl(coll);
  auto f = idFilter(id);
  Collection_ c{mongoc_database_get_collection(db, coll.c_str())};
  Bson opts;
  BSON_APPEND_INT64(opts.get(), "limit", 1);
  Cursor cur{mongoc_collection_find_with_opts(c.c, f.get(), opts.get(), nullptr)};
  const bson_t* doc = nullptr;
  // No document can mean either a failure or no match, so the cursor's error is checked before the
  // id is called unknown.
  if (mongoc_cursor_next(cur.c, &doc)) return docOf(*doc);
  bson_error_t err{};
  if (mongoc_cursor_error(cur.c, &err)) fail(err);
  throw Error("no document has this id");
}

std::string Conn::Insert(const Context&, const std::string& coll, const std::string& document) {
  checkColl(coll);
  auto parsed = parse(document, "The document");
  bson_iter_t it;
  bool hasID = bson_iter_init_find(&it, parsed.get(), "_id");
  Bson withID;
  if (!hasID) {
    // The id is made here, first in the document, so that it can be told.
    bson_oid_t oid;
    bson_oid_init(&oid, nullptr);
    BSON_APPEND_OID(withID.get(), "_id", &oid);
    bson_concat(withID.get(), parsed.get());
  }
  const bson_t* doc = hasID ? parsed.get() : withID.get();
  Collection_ c{mongoc_database_get_collection(db, coll.c_str())};
  bson_error_t err{};
  Reply reply;
  if (!mongoc_collection_insert_one(c.c, doc, nullptr, &reply.b, &err)) fail(err);
  // Looked up again in the document that was sent, since the first search found nothing when the
  // id was made here.
  bson_iter_init_find(&it, doc, "_id");
  return idString(it);
}

void Conn::Replace(const Context&, const std::string& coll, const std::string& id, const std::string& document) {
  checkColl(coll);
  auto f = idFilter(id);
  auto doc = parse(document, "The document");
  Collection_ c{mongoc_database_get_collection(db, coll.c_str())};
  bson_error_t err{};
  Reply reply;
  if (!mongoc_collection_replace_one(c.c, f.get(), doc.get(), nullptr, &reply.b, &err)) fail(err);
  // Matched and not modified documents are counted, so saving an unchanged document succeeds. A
  // count of 0 means that the id matched nothing.
  if (numberOf(reply.b, "matchedCount") == 0) throw bad("the document is no longer there");
}

void Conn::Delete(const Context&, const std::string& coll, const std::string& id) {
  checkColl(coll);
  auto f = idFilter(id);
  Collection_ c{mongoc_database_get_collection(db, coll.c_str())};
  bson_error_t err{};
  Reply reply;
  // The number deleted is not checked: deleting a document that is already gone counts as success.
  if (!mongoc_collection_delete_one(c.c, f.get(), nullptr, &reply.b, &err)) fail(err);
}

std::vector<Index> Conn::Indexes(const Context&, const std::string& coll) {
  checkColl(coll);
  Collection_ c{mongoc_database_get_collection(db, coll.c_str())};
  Cursor cur{mongoc_collection_find_indexes_with_opts(c.c, nullptr)};
  std::vector<Index> out;
  const bson_t* entry = nullptr;
  while (mongoc_cursor_next(cur.c, &entry)) {
    Index ix;
    ix.Name = textOf(*entry, "name");
    bson_iter_t it;
    if (bson_iter_init_find(&it, entry, "key") && BSON_ITER_HOLDS_DOCUMENT(&it)) {
      uint32_t n = 0;
      const uint8_t* data = nullptr;
      bson_iter_document(&it, &n, &data);
      // The iterator gives only raw bytes inside the entry; show() needs a bson_t, so they are
      // copied into one.
      Bson keys(data, n);
      ix.Keys = oneLine(show(*keys.get()));
    }
    // An entry without the field counts as not unique.
    ix.Unique = bson_iter_init_find(&it, entry, "unique") && bson_iter_as_bool(&it);
    out.push_back(std::move(ix));
  }
  bson_error_t err{};
  if (mongoc_cursor_error(cur.c, &err)) fail(err);
  return out;
}

std::string Conn::CreateIndex(const Context&, const std::string& coll, const std::string& keys, bool unique) {
  checkColl(coll);
  auto k = parse(keys, "The keys");
  if (k.empty()) throw bad("give the keys, such as {\"email\": 1}");
  // Also checks the values of the keys, so an unusable one is refused before anything is sent.
  auto name = indexName(*k.get());
  Bson cmd, indexes, index;
  // The command's name must be the first key, because the server takes the command from there.
  BSON_APPEND_UTF8(cmd.get(), "createIndexes", coll.c_str());
  BSON_APPEND_DOCUMENT(index.get(), "key", k.get());
  BSON_APPEND_UTF8(index.get(), "name", name.c_str());
  BSON_APPEND_BOOL(index.get(), "unique", unique);
  // A BSON array is a document whose keys are "0", "1" and so on; this one holds a single index.
  BSON_APPEND_DOCUMENT(indexes.get(), "0", index.get());
  BSON_APPEND_ARRAY(cmd.get(), "indexes", indexes.get());
  bson_error_t err{};
  Reply reply;
  if (!mongoc_database_write_command_with_opts(db, cmd.get(), nullptr, &reply.b, &err)) fail(err);
  return name;
}

void Conn::DropIndex(const Context&, const std::string& coll, const std::string& name) {
  checkColl(coll);
  if (name == "_id_") throw bad("the _id index cannot be dropped");
  // To the server "*" means all indexes except the one on _id, so it is refused where one name is
  // expected.
  if (name == "*") throw Error("multiple indexes would be dropped");
  Collection_ c{mongoc_database_get_collection(db, coll.c_str())};
  bson_error_t err{};
  if (!mongoc_collection_drop_index_with_opts(c.c, name.c_str(), nullptr, &err)) fail(err);
}

std::string Conn::Command(const Context&, const std::string& command) {
  auto cmd = parse(command, "The command");
  if (cmd.empty()) throw bad("give a command, such as {\"dbStats\": 1}");
  bson_error_t err{};
  Reply reply;
  // Runs with the rights of the connected user. A reply in which the server reports failure makes
  // this call return false, so its message is thrown and the reply is not shown.
  if (!mongoc_database_command_simple(db, cmd.get(), nullptr, &reply.b, &err)) fail(err);
  return show(reply.b);
}

}  // namespace velqor::mongodb
