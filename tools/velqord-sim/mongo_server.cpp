// The local MongoDB server as the stand-in sees it: a small TCP server on a
// loopback address that speaks the wire protocol the client library sends,
// so that the panel's own client (its handshake, authentication, time-outs
// and cursors) runs in tests and on developer machines.
//
// What the client library 1.23 sends, as captured from it: the first
// message of every connection is OP_QUERY on admin.$cmd holding
// {isMaster: 1, helloOk: true, client: {application: {name}, driver, os,
// platform}, compression: [], saslSupportedMechs: "<db>.<user>",
// speculativeAuthenticate: {saslStart: 1, mechanism: "SCRAM-SHA-256",
// payload, db}} and is answered with OP_REPLY; everything after it is OP_MSG
// (insert, update and delete put their documents in a document sequence),
// except the library's later checks of the server (after its heartbeat,
// 60 s unless set), which are OP_QUERY {hello: 1, helloOk: true, ...}.
//
// Users are the stand-in agent's MongoDB databases: each database's own user
// (named like the database, state "databases".mongodb) and its extra users
// ("db_users".mongodb, read-only ones may only read), each authenticating
// against its database with SCRAM-SHA-256 or SCRAM-SHA-1. Documents live in
// memory as BSON per database and collection, in insertion order.
//
// State (through sim.state like everything else):
//   "mongo_mechanisms"  the mechanisms offered (default both)
//   "mongo_batch"       documents in a first batch without batchSize (101)
//   "mongo_delay_ms"    a pause before every answer after the handshake
//   "mongo_fail"        {command: {code, message, times}}: refuse a command
//                       (times 0: until cleared)
//   "mongo_last"        {command: body}: the last body of each command,
//                       relaxed Extended JSON (kept here; lsid left out)
//   "mongo_handshake_op" how the latest connection's first message came
//                       ("OP_QUERY" or "OP_MSG"; kept here)
//   "mongo_ops"         {command: "OP_QUERY" or "OP_MSG"}: how the last body
//                       of each command came (kept here)
#include <arpa/inet.h>
#include <endian.h>
#include <bson/bson.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "sim.h"

namespace velqord_sim {

namespace {

using velqor::str::base64Decode;
using velqor::str::base64Encode;

// --- BSON helpers

// A document the stand-in builds or keeps.
struct Doc {
  // Holds either inline bytes or a heap buffer, which the destructor releases. A bytewise copy
  // would share that buffer and free it twice, so copying is deleted and a Doc is passed on as
  // bytes().
  bson_t b;
  Doc() { bson_init(&b); }
  explicit Doc(std::string_view raw) {
    // The view only borrows raw, while the copy has a buffer of its own, so the Doc may outlive
    // the string it was built from. Bytes that are not framed as BSON, an empty string among them,
    // give an empty document and no error.
    bson_t view;
    if (!bson_init_static(&view, reinterpret_cast<const uint8_t*>(raw.data()), raw.size())) bson_init(&b);
    else bson_copy_to(&view, &b);
  }
  Doc(const Doc&) = delete;
  ~Doc() { bson_destroy(&b); }
  // Lets &doc go straight into the libbson functions and append macros, which take a bson_t
  // pointer. The price is that &doc is not the address of the Doc itself.
  bson_t* operator&() { return &b; }
  // The form in which documents are stored and passed around. Even an empty document is 5 bytes (a
  // 4-byte length and a closing zero), so an empty string can stand for "no document" throughout.
  std::string bytes() const { return std::string(reinterpret_cast<const char*>(bson_get_data(&b)), b.len); }
};

// A view of stored bytes.
bool viewOf(std::string_view raw, bson_t& out) {
  // Copies nothing: raw must stay alive and unchanged for as long as out is used, which is why
  // callers keep the bytes in a named local. It returns false when the length prefix and the size
  // disagree, and so for an empty string; callers use that to tell a missing option from an empty
  // one.
  return bson_init_static(&out, reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
}

std::string ejson(const bson_t& b) {
  // The library allocates this text and returns null when the document cannot be converted. The
  // placeholder returned then is not JSON, which serve allows for when it logs a command.
  char* s = bson_as_relaxed_extended_json(&b, nullptr);
  std::string out = s ? s : "(not valid UTF-8)";
  bson_free(s);
  return out;
}

// The first key carries meaning in three places: it is the name of a command, it tells an operator
// document from a plain value in a filter, and it tells update operators from a replacement.
std::string firstKey(const bson_t& b) {
  bson_iter_t it;
  if (bson_iter_init(&it, &b) && bson_iter_next(&it)) return bson_iter_key(&it);
  return "";
}

// The iterator returned points into b's own bytes, so b must neither go away nor be appended to
// while it is in use. The key is matched whole at the top level: a dotted path needs lookup
// instead.
std::optional<bson_iter_t> find(const bson_t& b, const char* key) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, &b, key)) return it;
  return std::nullopt;
}

// A missing field and one of another type both give "", so a caller that has to tell them apart
// needs find.
std::string text(const bson_t& b, const char* key) {
  auto it = find(b, key);
  if (!it || !BSON_ITER_HOLDS_UTF8(&*it)) return "";
  return bson_iter_utf8(&*it, nullptr);
}

// An int or a long as it is, a double cut to its whole part and held within
// the long range (converting NaN or 1e300 as they are would be undefined);
// dflt for NaN and for anything that is no number.
int64_t asLong(const bson_iter_t& it, int64_t dflt = 0) {
  if (BSON_ITER_HOLDS_INT(&it)) return bson_iter_as_int64(&it);
  if (!BSON_ITER_HOLDS_DOUBLE(&it)) return dflt;
  double d = bson_iter_double(&it);
  if (std::isnan(d)) return dflt;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  // 2^63 is exact as a double but INT64_MAX is not and would round up to it. The test is therefore
  // >= against 2^63, which keeps the cast below within range.
  if (d >= 9223372036854775808.0) return INT64_MAX;
  return static_cast<int64_t>(d);
}

// The lenient reading of an option: a missing field, a string or a bool gives dflt and 2.9 gives
// 2. Where a wrong value has to be refused, countOption is used.
int64_t number(const bson_t& b, const char* key, int64_t dflt = 0) {
  auto it = find(b, key);
  if (!it || !BSON_ITER_HOLDS_NUMBER(&*it)) return dflt;
  return asLong(*it, dflt);
}

// A whole number held by an int, a long or a double; nothing for a
// fraction, NaN, a double beyond the long range or any other type.
std::optional<int64_t> whole(const bson_iter_t& it) {
  if (BSON_ITER_HOLDS_INT(&it)) return bson_iter_as_int64(&it);
  if (!BSON_ITER_HOLDS_DOUBLE(&it)) return std::nullopt;
  double d = bson_iter_double(&it);
  // Written as a negated range because NaN fails both comparisons and so ends up here as well. 3.0
  // passes and gives 3; 3.5 differs from its truncated value and gives nothing.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || d != std::trunc(d)) return std::nullopt;
  return static_cast<int64_t>(d);
}

// The sub-document (or array) at it as bytes; empty when it holds none.
std::string subBytes(const bson_iter_t& cit) {
  // Returns a copy that starts with its own BSON length, so viewOf can read it after the iterator
  // is gone. A real sub-document has at least 5 bytes, hence "" cannot be mistaken for an empty
  // one.
  bson_iter_t it = cit;
  uint32_t n = 0;
  const uint8_t* data = nullptr;
  if (BSON_ITER_HOLDS_DOCUMENT(&it)) bson_iter_document(&it, &n, &data);
  else if (BSON_ITER_HOLDS_ARRAY(&it)) bson_iter_array(&it, &n, &data);
  else return "";
  return std::string(reinterpret_cast<const char*>(data), n);
}

// Missing and not a document look the same here. viewOf fails on the "" returned, so an optional
// filter, sort or cursor field of another type is treated as not given.
std::string subOf(const bson_t& b, const char* key) {
  auto it = find(b, key);
  return it ? subBytes(*it) : "";
}

// A command's refusal: {ok: 0, errmsg, code, codeName}.
struct Refuse {
  // Handlers throw this and serve turns it into the whole reply. duplicate and writeError pass it
  // as a plain value instead, because a write that fails on one document is still answered with
  // ok: 1 and a writeErrors list.
  int code;
  std::string codeName;
  std::string message;
};

// A count a command takes (skip, limit, batchSize): dflt when absent;
// refused, as the server refuses it, when it is no whole number or (unless
// signedOK) below 0.
int64_t countOption(const bson_t& b, const char* key, const std::string& field, int64_t dflt = 0,
                    bool signedOK = false) {
  // For skip, 10 and 10.0 both give 10, 10.5 is refused with code 2, the string "10" with code 14
  // and -1 with code 51024. With signedOK, as find uses it for limit, -1 is returned as it is.
  auto it = find(b, key);
  if (!it) return dflt;
  if (!BSON_ITER_HOLDS_NUMBER(&*it))
    throw Refuse{14, "TypeMismatch", "BSON field '" + field + "' is the wrong type, expected a number"};
  auto n = whole(*it);
  if (!n) throw Refuse{2, "BadValue", "BSON field '" + field + "' must be a whole number"};
  if (*n < 0 && !signedOK)
    throw Refuse{51024, "Location51024",
                 "BSON field '" + field + "' value must be >= 0, actual value '" + std::to_string(*n) + "'"};
  return *n;
}

// --- comparing values the way the server orders them

int typeClass(bson_type_t t) {
  // The order of types when values of different types are sorted. Types sharing a number are
  // compared by value, which makes the int 1 equal to the double 1.0. EOD is what compare uses for
  // a missing field, so that one ties with null.
  switch (t) {
    case BSON_TYPE_MINKEY: return 1;
    case BSON_TYPE_UNDEFINED:
    case BSON_TYPE_NULL:
    case BSON_TYPE_EOD: return 2;
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
    case BSON_TYPE_DECIMAL128: return 3;
    case BSON_TYPE_UTF8:
    case BSON_TYPE_SYMBOL: return 4;
    case BSON_TYPE_DOCUMENT: return 5;
    case BSON_TYPE_ARRAY: return 6;
    case BSON_TYPE_BINARY: return 7;
    case BSON_TYPE_OID: return 8;
    case BSON_TYPE_BOOL: return 9;
    case BSON_TYPE_DATE_TIME: return 10;
    case BSON_TYPE_TIMESTAMP: return 11;
    case BSON_TYPE_REGEX: return 12;
    case BSON_TYPE_MAXKEY: return 14;
    default: return 13;
  }
}

// Also used with 0 as the second argument to bring a library comparison's result down to -1, 0 or
// 1, so that sortDocs can multiply it by a direction.
int sign(auto a, auto b) { return a < b ? -1 : a > b ? 1 : 0; }

int compareDocs(const bson_t& a, const bson_t& b, bool keys);

// nullopt iterators stand for a missing field (ordered like null).
int compare(const bson_iter_t* a, const bson_iter_t* b) {
  bson_type_t ta = a ? bson_iter_type(a) : BSON_TYPE_EOD, tb = b ? bson_iter_type(b) : BSON_TYPE_EOD;
  int ca = typeClass(ta), cb = typeClass(tb);
  // Past this line both sides have the same class. A null pointer has class 2, so it can only meet
  // class 2 here and goes to the default case, where neither iterator is read.
  if (ca != cb) return sign(ca, cb);
  switch (ca) {
    case 3: {
      // Two integers are compared as longs, since a double has 53 bits of precision:
      // 9007199254740993 and 9007199254740992 would come out equal. As soon as one side is a
      // double, both are compared as doubles.
      if (ta != BSON_TYPE_DOUBLE && tb != BSON_TYPE_DOUBLE && ta != BSON_TYPE_DECIMAL128 && tb != BSON_TYPE_DECIMAL128)
        return sign(bson_iter_as_int64(a), bson_iter_as_int64(b));
      auto d = [](const bson_iter_t* i) {
        return bson_iter_type(i) == BSON_TYPE_DOUBLE ? bson_iter_double(i) : static_cast<double>(bson_iter_as_int64(i));
      };
      return sign(d(a), d(b));
    }
    case 4: {
      uint32_t na = 0, nb = 0;
      const char* sa = ta == BSON_TYPE_UTF8 ? bson_iter_utf8(a, &na) : bson_iter_symbol(a, &na);
      const char* sb = tb == BSON_TYPE_UTF8 ? bson_iter_utf8(b, &nb) : bson_iter_symbol(b, &nb);
      // The lengths are passed along, so a string with a zero byte inside is compared to its end.
      // The order is by bytes, without any locale.
      return sign(std::string_view(sa, na).compare(std::string_view(sb, nb)), 0);
    }
    case 5:
    case 6: {
      bson_t da, db;
      // ra and rb hold the bytes that da and db look at, so they must live until compareDocs
      // returns. Keys are compared for documents but not for arrays, whose keys are just
      // positions.
      auto ra = subBytes(*a), rb = subBytes(*b);
      if (!viewOf(ra, da) || !viewOf(rb, db)) return 0;
      return compareDocs(da, db, ca == 5);
    }
    case 7: {
      bson_subtype_t sa, sb;
      uint32_t na = 0, nb = 0;
      const uint8_t *pa = nullptr, *pb = nullptr;
      bson_iter_binary(a, &sa, &na, &pa);
      bson_iter_binary(b, &sb, &nb, &pb);
      // Length decides first, then the subtype, then the content. By the time memcmp runs both
      // lengths are equal, so na bounds both buffers.
      if (na != nb) return sign(na, nb);
      if (sa != sb) return sign(sa, sb);
      return sign(std::memcmp(pa, pb, na), 0);
    }
    case 8: return sign(bson_oid_compare(bson_iter_oid(a), bson_iter_oid(b)), 0);
    case 9: return sign(bson_iter_bool(a), bson_iter_bool(b));
    case 10: return sign(bson_iter_date_time(a), bson_iter_date_time(b));
    case 11: {
      uint32_t t1, i1, t2, i2;
      bson_iter_timestamp(a, &t1, &i1);
      bson_iter_timestamp(b, &t2, &i2);
      return t1 != t2 ? sign(t1, t2) : sign(i1, i2);
    }
    default: return 0;
  }
}

int compareDocs(const bson_t& a, const bson_t& b, bool keys) {
  bson_iter_t ia, ib;
  bson_iter_init(&ia, &a);
  bson_iter_init(&ib, &b);
  for (;;) {
    // Walks both documents in step, so field order counts: {a: 1, b: 2} differs from {b: 2, a: 1}
    // when keys are compared. If one ends first it is the smaller, as {a: 1} is to {a: 1, b: 2};
    // if both end together the result is 0.
    bool na = bson_iter_next(&ia), nb = bson_iter_next(&ib);
    if (!na || !nb) return sign(na, nb);
    if (keys) {
      int k = std::strcmp(bson_iter_key(&ia), bson_iter_key(&ib));
      if (k) return sign(k, 0);
    }
    if (int c = compare(&ia, &ib)) return c;
  }
}

// The value at a dotted path of doc.
std::optional<bson_iter_t> lookup(const bson_t& doc, const std::string& path) {
  // A path names one value. With a dot in it, each part steps into a sub-document or an array,
  // where the part is a position: "tags.0" is the first element of tags. The result points into
  // doc's bytes and must not outlive them.
  bson_iter_t it, child;
  if (!bson_iter_init(&it, &doc)) return std::nullopt;
  if (path.find('.') == std::string::npos) {
    if (bson_iter_find(&it, path.c_str())) return it;
    return std::nullopt;
  }
  if (bson_iter_find_descendant(&it, path.c_str(), &child)) return child;
  return std::nullopt;
}

// --- filters

bool matches(const bson_t& doc, const bson_t& filter);

bool allOf(const bson_t& doc, const bson_iter_t& list, int mode) {  // mode 0 and, 1 or, 2 nor
  bson_t arr;
  auto raw = subBytes(list);
  if (!viewOf(raw, arr)) throw Refuse{2, "BadValue", "$and/$or/$nor must be a nonempty array"};
  bson_iter_t it;
  bson_iter_init(&it, &arr);
  // The loop does not stop once the result is settled, so an entry that is no object is refused
  // even when an earlier one has already decided the outcome.
  bool any = false, all = true;
  while (bson_iter_next(&it)) {
    bson_t sub;
    auto r = subBytes(it);
    if (!viewOf(r, sub)) throw Refuse{2, "BadValue", "$or/$and/$nor entries need to be full objects"};
    bool m = matches(doc, sub);
    any = any || m;
    all = all && m;
  }
  return mode == 0 ? all : mode == 1 ? any : !any;
}

bool equalValue(const bson_iter_t* field, const bson_iter_t& want) {
  // A filter for null also finds documents that lack the field. Any other wanted value fails on a
  // missing field.
  if (!field) return bson_iter_type(&want) == BSON_TYPE_NULL;
  // An array field matches a single value when one of its elements equals it: {tags: "a"} finds
  // ["a", "b"]. When the wanted value is itself an array the two are compared whole, so {tags:
  // ["a"]} does not find that document.
  if (BSON_ITER_HOLDS_ARRAY(field) && !BSON_ITER_HOLDS_ARRAY(&want)) {
    bson_t arr;
    auto raw = subBytes(*field);
    viewOf(raw, arr);
    bson_iter_t it;
    bson_iter_init(&it, &arr);
    while (bson_iter_next(&it))
      if (compare(&it, &want) == 0) return true;
    return false;
  }
  return compare(field, &want) == 0;
}

bool operatorMatch(const bson_iter_t* field, const std::string& op, const bson_iter_t& arg) {
  auto ordered = [&](auto test) {
    // Range operators work within one type class. Without this check compare's type order would
    // leak in: a string would be $gt: 5, and a missing field, which sorts below numbers, would be
    // $lt: 5.
    if (!field || typeClass(bson_iter_type(field)) != typeClass(bson_iter_type(&arg))) return false;
    return test(compare(field, &arg));
  };
  if (op == "$eq") return equalValue(field, arg);
  // The plain negation of $eq, so a document without the field matches {$ne: 5} but not {$ne:
  // null}.
  if (op == "$ne") return !equalValue(field, arg);
  if (op == "$gt") return ordered([](int c) { return c > 0; });
  if (op == "$gte") return ordered([](int c) { return c >= 0; });
  if (op == "$lt") return ordered([](int c) { return c < 0; });
  if (op == "$lte") return ordered([](int c) { return c <= 0; });
  if (op == "$exists") return (field != nullptr) == bson_iter_as_bool(&arg);
  if (op == "$in" || op == "$nin") {
    if (!BSON_ITER_HOLDS_ARRAY(&arg)) throw Refuse{2, "BadValue", op + " needs an array"};
    bson_t arr;
    auto raw = subBytes(arg);
    viewOf(raw, arr);
    bson_iter_t it;
    bson_iter_init(&it, &arr);
    // Each list entry goes through equalValue, so a null in the list also finds a missing field
    // and an array field matches by its elements. With an empty list $in matches nothing and $nin
    // everything.
    bool in = false;
    while (bson_iter_next(&it)) in = in || equalValue(field, it);
    return op == "$in" ? in : !in;
  }
  throw Refuse{2, "BadValue", "unknown operator: " + op};
}

bool matches(const bson_t& doc, const bson_t& filter) {
  bson_iter_t it;
  bson_iter_init(&it, &filter);
  // The conditions are joined by "and": the first that fails ends the search, and an empty filter
  // matches every document.
  while (bson_iter_next(&it)) {
    std::string key = bson_iter_key(&it);
    if (key == "$and" || key == "$or" || key == "$nor") {
      if (!allOf(doc, it, key == "$and" ? 0 : key == "$or" ? 1 : 2)) return false;
      continue;
    }
    if (!key.empty() && key[0] == '$') throw Refuse{2, "BadValue", "unknown top level operator: " + key};
    auto field = lookup(doc, key);
    const bson_iter_t* f = field ? &*field : nullptr;
    if (BSON_ITER_HOLDS_DOCUMENT(&it)) {
      bson_t ops;
      auto raw = subBytes(it);
      viewOf(raw, ops);
      std::string first = firstKey(ops);
      // The first key decides how a document value is read. {a: {$gt: 1, $lt: 5}} is a list of
      // operators that must all hold, while {a: {x: 1}} and {a: {}} fall through to equality with
      // the whole sub-document.
      if (!first.empty() && first[0] == '$') {
        bson_iter_t o;
        bson_iter_init(&o, &ops);
        while (bson_iter_next(&o))
          if (!operatorMatch(f, bson_iter_key(&o), o)) return false;
        continue;
      }
    }
    if (!equalValue(f, it)) return false;
  }
  return true;
}

// --- the data

struct Index {
  std::string name;
  // Kept as BSON because the order of the fields is part of an index. createIndexes compares these
  // bytes to decide whether a second request describes the same index.
  std::string key;  // BSON
  // Stays false for _id_ as well. duplicate enforces that index by its name, so listIndexes does
  // not show it with a unique flag.
  bool unique = false;
};
struct Coll {
  // A view uses viewOn and pipeline and leaves docs and indexes empty; a collection does the
  // reverse. For a collection indexes[0] is _id_: ensure puts it there, and dropIndexes relies on
  // that position.
  bool view = false;
  std::string viewOn;
  std::string pipeline;  // BSON array
  std::vector<std::string> docs;
  std::vector<Index> indexes;
};
struct Cursor {
  std::string ns;
  // A copy of the result taken when the query ran, so later writes, or even dropping the
  // collection, do not change what getMore returns. next is the position of the first document not
  // yet sent.
  std::vector<std::string> docs;
  size_t next = 0;
};

}  // namespace

// Shared by all connections; serve works on it while holding sim.mu. std::map keeps names sorted
// for listCollections, and a reference to one collection stays valid while others are added.
struct MongoStore {
  std::map<std::string, std::map<std::string, Coll>> dbs;  // database -> collection -> data
  std::map<int64_t, Cursor> cursors;
  // Must not be 0, since a cursor id of 0 tells the client that nothing is left. mongoReset leaves
  // the count as it is, so an id from before a reset does not come to mean another query's cursor.
  int64_t nextCursor = 7001;
};

namespace {

Index idIndex() {
  Doc k;
  BSON_APPEND_INT32(&k, "_id", 1);
  return {"_id_", k.bytes(), false};
}

// --- SCRAM

std::string digest(const EVP_MD* md, std::string_view data) {
  // Returns raw bytes, 16 for MD5, 20 for SHA-1 and 32 for SHA-256. They may contain zeros or
  // commas, so they are encoded before they go into a SCRAM message.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}
std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}
std::string randomText(size_t n) {
  // Raw bytes despite the name. saslStart encodes them as base64 for the nonce and uses them
  // unencoded as an unknown user's password.
  std::string b(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(n));
  return b;
}
// The key the salts are made from, new with each process.
const std::string& saltKey() {
  // A static local is initialised once even when several threads arrive together, so each
  // connection derives the same salt for the same user.
  static const std::string k = randomText(32);
  return k;
}

struct User {
  std::string name, db, password;
  bool readOnly = false;
};

struct Conversation {
  std::string mechanism;
  User user;
  // False when no such user exists. The conversation then still runs up to the proof and is
  // refused there, so the answer to saslStart does not show whether the name is known.
  bool known = false;
  // The two messages are kept exactly as they were sent because the proof is computed over their
  // text. salted is the password after PBKDF2, so saslContinue does not have to derive it again.
  std::string clientFirstBare, serverFirst, nonce, salted;
  // 0: no conversation. 1: the server's first message is out and the proof is awaited. 2: the
  // proof was right and the client's empty closing message is awaited.
  int step = 0;
  bool skipEmpty = false;
};

// Any name but SCRAM-SHA-1 gives SHA-256. saslStart has checked the mechanism against the offered
// ones before it asks.
const EVP_MD* mdOf(const std::string& mechanism) { return mechanism == "SCRAM-SHA-1" ? EVP_sha1() : EVP_sha256(); }

// A SCRAM attribute of a message ("r=...,s=..."), "" when absent.
std::string attr(std::string_view msg, char name) {
  // Splitting at commas is possible because SCRAM writes a comma in a name as =2C. Just the first
  // two characters are cut off, so "=" padding at the end of a base64 value survives.
  for (auto part : velqor::str::split(msg, ","))
    if (part.size() >= 2 && part[0] == name && part[1] == '=') return std::string(part.substr(2));
  return "";
}

std::string unescapeName(std::string s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A single pass, so what has been decoded is not decoded again: "=3D2C" becomes "=2C" and not
    // a comma. It must run after attr has split the message, or a comma in a name would cut it
    // short.
    if (s.compare(i, 3, "=2C") == 0) out += ',', i += 2;
    else if (s.compare(i, 3, "=3D") == 0) out += '=', i += 2;
    else out += s[i];
  }
  return out;
}

struct Server;

struct Connection {
  Server& srv;
  int fd;
  // Empty until a SCRAM conversation has finished. run refuses everything beyond the handshake,
  // ping, endSessions and buildInfo while it is.
  std::optional<User> user;
  // One conversation per connection: a new saslStart overwrites an unfinished one, which is why
  // the conversationId sent can be a constant 1.
  Conversation conv;
  int id;
};

struct Server {
  Sim& sim;
  MongoStore& data;
  // Atomic because each connection's thread takes its number before it holds any lock.
  std::atomic<int> nextConn{1};

  // The users of a database: its own and the agent's extra ones.
  std::optional<User> userOf(const std::string& db, const std::string& name) {
    // Indexing the JSON state creates missing entries as null, so this needs sim.mu like a write
    // does, and the is_object checks cover the entry just created.
    auto& dbs = sim.state["databases"]["mongodb"];
    if (dbs.is_object() && name == db && dbs.contains(db))
      return User{name, db, dbs[db].value("password", ""), false};
    auto& extra = sim.state["db_users"]["mongodb"];
    // An extra user counts only for the database it is recorded with; the same name asked for on
    // another database is unknown there.
    if (extra.is_object() && extra.contains(name) && extra[name].value("database", "") == db)
      return User{name, db, extra[name].value("password", ""), extra[name].value("read_only", false)};
    return std::nullopt;
  }

  std::vector<std::string> mechanisms() {
    // Read from the state on each call, so a change applies to the next handshake without a
    // restart. Entries that are not strings are skipped; with none left, saslStart refuses every
    // mechanism.
    auto m = sim.state.value("mongo_mechanisms", json::array({"SCRAM-SHA-1", "SCRAM-SHA-256"}));
    std::vector<std::string> out;
    for (const auto& x : m)
      if (x.is_string()) out.push_back(x);
    return out;
  }

  // saslStart: the server's first message, or a refusal.
  void saslStart(Connection& c, const bson_t& cmd, const std::string& db, bson_t* reply) {
    std::string mech = text(cmd, "mechanism");
    auto offered = mechanisms();
    if (std::find(offered.begin(), offered.end(), mech) == offered.end())
      throw Refuse{2, "BadValue", "Received authentication for mechanism " + mech + " which is not enabled"};
    auto p = find(cmd, "payload");
    std::string payload;
    if (p && BSON_ITER_HOLDS_BINARY(&*p)) {
      uint32_t n = 0;
      const uint8_t* d = nullptr;
      bson_iter_binary(&*p, nullptr, &n, &d);
      payload.assign(reinterpret_cast<const char*>(d), n);
    } else if (p && BSON_ITER_HOLDS_UTF8(&*p)) {
      payload = bson_iter_utf8(&*p, nullptr);
    }
    // A client-first message starts with a header in which "n" means that no channel binding is
    // used. Headers that ask for it ("y" or "p=...") are refused.
    if (payload.rfind("n,", 0) != 0) throw Refuse{17, "ProtocolError", "SCRAM: bad client-first message"};
    c.conv = Conversation{};
    c.conv.mechanism = mech;
    // Cuts off the header up to its second comma. In "n,,n=shop,r=abc" the search from position 2
    // finds the comma there, leaving "n=shop,r=abc". The proof covers this part exactly as
    // received.
    c.conv.clientFirstBare = payload.substr(payload.find(',', 2) + 1);
    std::string name = unescapeName(attr(c.conv.clientFirstBare, 'n'));
    std::string clientNonce = attr(c.conv.clientFirstBare, 'r');
    auto u = userOf(db, name);
    c.conv.known = u.has_value();
    // An unknown name gets a random password, so the same steps run and the reply has the same
    // form as for a real user. known makes saslContinue refuse it in the end.
    c.conv.user = u.value_or(User{name, db, randomText(12), false});
    // The hash sets the sizes used below: the salted password is as long as the digest, 20 bytes
    // for SHA-1 and 32 for SHA-256, and the salt is 4 shorter, 16 or 28 bytes.
    auto md = mdOf(mech);
    // One salt per user and mechanism for the process's life, as a server
    // keeps it with the user: the client may then reuse its salted password.
    std::string salt = digest(EVP_sha256(), saltKey() + db + '\0' + name + '\0' + mech)
                           .substr(0, static_cast<size_t>(EVP_MD_get_size(md) - 4));  // what the client accepts
    const int iterations = 4096;
    // The client checks that the nonce begins with its own and sends the whole of it back. 18
    // random bytes make 24 base64 characters, without padding and without a comma that would split
    // the message.
    c.conv.nonce = clientNonce + base64Encode(randomText(18));
    c.conv.serverFirst = "r=" + c.conv.nonce + ",s=" + base64Encode(salt) + ",i=" + std::to_string(iterations);
    std::string secret = c.conv.user.password;
    // MongoDB's SCRAM-SHA-1 works on the hex MD5 of "name:mongo:password" and not on the password
    // itself, while SCRAM-SHA-256 takes the password directly. The client does the same, so the
    // two derived keys agree.
    if (mech == "SCRAM-SHA-1") secret = velqor::str::hex(digest(EVP_md5(), c.conv.user.name + ":mongo:" + secret));
    c.conv.salted.resize(EVP_MD_get_size(md));
    PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                      static_cast<int>(salt.size()), iterations, md, static_cast<int>(c.conv.salted.size()),
                      reinterpret_cast<unsigned char*>(c.conv.salted.data()));
    auto opts = find(cmd, "options");
    if (opts) {
      bson_t o;
      auto raw = subBytes(*opts);
      // Accepts a bool as well as a nonzero number: number() gives 0 for a bool, and the second
      // test then picks up true.
      if (viewOf(raw, o)) c.conv.skipEmpty = number(o, "skipEmptyExchange") != 0 || [&] {
        auto s = find(o, "skipEmptyExchange");
        return s && bson_iter_as_bool(&*s);
      }();
    }
    // Set once nothing above can refuse any more. A refused saslStart therefore leaves no
    // conversation that saslContinue could go on with.
    c.conv.step = 1;
    BSON_APPEND_INT32(reply, "conversationId", 1);
    BSON_APPEND_BOOL(reply, "done", false);
    BSON_APPEND_BINARY(reply, "payload", BSON_SUBTYPE_BINARY, reinterpret_cast<const uint8_t*>(c.conv.serverFirst.data()),
                       static_cast<uint32_t>(c.conv.serverFirst.size()));
  }

  void saslContinue(Connection& c, const bson_t& cmd, bson_t* reply) {
    // An unknown user, a wrong nonce, an unreadable proof and a wrong password all get this one
    // refusal, so the client cannot tell which of them it was.
    Refuse failed{18, "AuthenticationFailed", "Authentication failed."};
    std::string payload;
    if (auto p = find(cmd, "payload"); p && BSON_ITER_HOLDS_BINARY(&*p)) {
      uint32_t n = 0;
      const uint8_t* d = nullptr;
      bson_iter_binary(&*p, nullptr, &n, &d);
      payload.assign(reinterpret_cast<const char*>(d), n);
    }
    // The proof was already checked in step 1, so the payload of this message is not looked at.
    // The connection's user is set here, since the exchange is not complete before it.
    if (c.conv.step == 2) {  // the empty closing exchange
      c.conv.step = 0;
      c.user = c.conv.user;
      BSON_APPEND_INT32(reply, "conversationId", 1);
      BSON_APPEND_BOOL(reply, "done", true);
      BSON_APPEND_BINARY(reply, "payload", BSON_SUBTYPE_BINARY, reinterpret_cast<const uint8_t*>(""), 0);
      return;
    }
    if (c.conv.step != 1) throw Refuse{17, "ProtocolError", "No SASL session state found"};
    // Cleared before the checks: after a refusal the conversation is over, and another attempt has
    // to begin with saslStart and a new nonce.
    c.conv.step = 0;
    auto md = mdOf(c.conv.mechanism);
    std::string proofText = attr(payload, 'p'), proof;
    // The proof is the last attribute, so the text before ",p=" is the client's final message
    // without its proof, which is the part the signature covers.
    auto cut = payload.rfind(",p=");
    if (!c.conv.known || attr(payload, 'r') != c.conv.nonce || cut == std::string::npos || !base64Decode(proofText, proof))
      throw failed;
    // The text both sides sign: the client's first message without its header, the server's first
    // and the client's last without its proof, joined by commas. One changed character in any of
    // them changes the signature.
    std::string authMessage = c.conv.clientFirstBare + "," + c.conv.serverFirst + "," + payload.substr(0, cut);
    std::string clientKey = hmac(md, c.conv.salted, "Client Key");
    std::string storedKey = digest(md, clientKey);
    std::string signature = hmac(md, storedKey, authMessage);
    // Comes before the XOR loop, which runs over the proof's length and indexes signature with the
    // same positions.
    if (proof.size() != signature.size()) throw failed;
    std::string key(proof.size(), '\0');
    // The client sent its key XORed with the signature, so a second XOR gives the key back. Its
    // hash must equal storedKey, which holds only if both sides derived the same salted password.
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(proof[i] ^ signature[i]);
    if (digest(md, key) != storedKey) throw failed;
    // The server's own signature over the same text, made with a different key. With it the client
    // can check that the server knows the password as well.
    std::string serverFinal = "v=" + base64Encode(hmac(md, hmac(md, c.conv.salted, "Server Key"), authMessage));
    BSON_APPEND_INT32(reply, "conversationId", 1);
    // With skipEmptyExchange this reply ends the conversation and the user is set right away.
    // Otherwise done stays false and the client sends one more, empty saslContinue, which step 2
    // answers.
    BSON_APPEND_BOOL(reply, "done", c.conv.skipEmpty);
    BSON_APPEND_BINARY(reply, "payload", BSON_SUBTYPE_BINARY, reinterpret_cast<const uint8_t*>(serverFinal.data()),
                       static_cast<uint32_t>(serverFinal.size()));
    if (c.conv.skipEmpty) c.user = c.conv.user;
    else c.conv.step = 2;
  }

  void hello(Connection& c, const bson_t& cmd, const std::string& name, bson_t* reply) {
    if (auto h = find(cmd, "helloOk"); h && bson_iter_as_bool(&*h)) BSON_APPEND_BOOL(reply, "helloOk", true);
    // The name of this field depends on the command: hello is answered with isWritablePrimary,
    // both spellings of isMaster with ismaster.
    BSON_APPEND_BOOL(reply, name == "hello" ? "isWritablePrimary" : "ismaster", true);
    BSON_APPEND_INT32(reply, "maxBsonObjectSize", 16 * 1024 * 1024);
    // The same bound that serve applies to an incoming message, so a client that keeps to it is
    // not cut off.
    BSON_APPEND_INT32(reply, "maxMessageSizeBytes", 48000000);
    BSON_APPEND_INT32(reply, "maxWriteBatchSize", 100000);
    BSON_APPEND_DATE_TIME(reply, "localTime",
                          std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count());
    // Tells the client that sessions are supported. It then adds an lsid to its commands, which
    // serve leaves out of the log.
    BSON_APPEND_INT32(reply, "logicalSessionTimeoutMinutes", 30);
    BSON_APPEND_INT32(reply, "connectionId", c.id);
    BSON_APPEND_INT32(reply, "minWireVersion", 0);
    BSON_APPEND_INT32(reply, "maxWireVersion", 17);
    BSON_APPEND_BOOL(reply, "readOnly", false);
    std::string who = text(cmd, "saslSupportedMechs");
    // Cut at the first dot, so "shop.a.b" asks for user "a.b" of database "shop". For an unknown
    // user the field is left out of the reply.
    if (auto dot = who.find('.'); dot != std::string::npos && userOf(who.substr(0, dot), who.substr(dot + 1))) {
      Doc arr;
      int i = 0;
      for (const auto& m : mechanisms()) {
        auto key = std::to_string(i++);
        BSON_APPEND_UTF8(&arr, key.c_str(), m.c_str());
      }
      BSON_APPEND_ARRAY(reply, "saslSupportedMechs", &arr);
    }
    // Speculative authentication: the first step answered within the handshake.
    if (auto entry = find(cmd, "speculativeAuthenticate")) {
      bson_t sc;
      auto raw = subBytes(*entry);
      if (viewOf(raw, sc) && find(sc, "saslStart")) {
        // saslStart writes into a document of its own, so a refusal half-way leaves the handshake
        // reply as it was.
        Doc out;
        try {
          // The database comes from the embedded command, since the handshake itself runs on
          // admin. On success c.conv holds the conversation, and the client's next message can be
          // saslContinue.
          saslStart(c, sc, text(sc, "db"), &out);
          BSON_APPEND_DOCUMENT(reply, "speculativeAuthenticate", &out);
        } catch (const Refuse&) {
          // Left out: the client then authenticates the ordinary way.
        }
      }
    }
  }

  // --- collections

  Coll* coll(const std::string& db, const std::string& name) {
    // Uses find and not [], so that asking for a database or collection does not create it.
    auto d = data.dbs.find(db);
    if (d == data.dbs.end()) return nullptr;
    auto c = d->second.find(name);
    return c == d->second.end() ? nullptr : &c->second;
  }
  Coll& ensure(const std::string& db, const std::string& name) {
    // Creates the database and the collection when missing, as a MongoDB server does on the first
    // write. The _id_ index goes in first and an existing collection is left alone.
    auto& c = data.dbs[db][name];
    if (c.indexes.empty() && !c.view) c.indexes.push_back(idIndex());
    return c;
  }
  Coll& realColl(const std::string& db, const std::string& name) {
    auto* c = coll(db, name);
    // Checked before ensure, so a write to a view is refused and not kept in documents that no
    // read of the view would return.
    if (c && c->view) throw Refuse{166, "CommandNotSupportedOnView", "Namespace " + db + "." + name + " is a view, not a collection"};
    return ensure(db, name);
  }

  // The documents a read sees: a collection's, or a view's source through its pipeline.
  std::vector<std::string> source(const std::string& db, const std::string& name, int depth = 0) {
    auto* c = coll(db, name);
    // A missing collection reads as empty and is no error, as on a real server.
    if (!c) return {};
    if (!c->view) return c->docs;
    // create does not check what viewOn points to, so two views may name each other. The limit
    // ends such a circle with a refusal; without it the recursion would run until the stack is
    // gone.
    if (depth > 10) throw Refuse{2, "BadValue", "view nesting too deep"};
    // The source may be a view too, in which case its own pipeline has already been applied to
    // these documents before this view's runs.
    auto docs = source(db, c->viewOn, depth + 1);
    bson_t p;
    if (viewOf(c->pipeline, p)) docs = pipeline(docs, p);
    return docs;
  }

  static std::vector<std::string> filtered(const std::vector<std::string>& docs, const bson_t& filter) {
    std::vector<std::string> out;
    for (const auto& d : docs) {
      bson_t b;
      if (viewOf(d, b) && matches(b, filter)) out.push_back(d);
    }
    return out;
  }

  static void sortDocs(std::vector<std::string>& docs, const bson_t& entry) {
    std::vector<std::pair<std::string, int>> keys;
    bson_iter_t it;
    bson_iter_init(&it, &entry);
    while (bson_iter_next(&it)) {
      // Goes through whole, so 1, 1L and 1.0 are accepted as a direction while 2, 0.5 and true are
      // refused. This happens before sorting, so a bad key is refused even when there are no
      // documents.
      auto dir = whole(it);
      if (!dir || (*dir != 1 && *dir != -1))
        throw Refuse{15975, "Location15975", "$sort key ordering must be 1 (for ascending) or -1 (for descending)"};
      keys.push_back({bson_iter_key(&it), static_cast<int>(*dir)});
    }
    // Stable, so documents with equal keys keep their insertion order and repeated queries page
    // through them alike. The first key that differs decides, with -1 turning its result round:
    // under {a: 1, b: -1} equal a values are ordered by falling b.
    std::stable_sort(docs.begin(), docs.end(), [&](const std::string& a, const std::string& b) {
      bson_t da, db;
      viewOf(a, da);
      viewOf(b, db);
      for (const auto& [k, dir] : keys) {
        auto va = lookup(da, k), vb = lookup(db, k);
        int c = compare(va ? &*va : nullptr, vb ? &*vb : nullptr);
        if (c) return c * dir < 0;
      }
      return false;
    });
  }

  // The value of a group key or accumulator argument for one document.
  static void evalInto(bson_t* out, const char* key, const bson_iter_t& expr, const bson_t& doc) {
    if (BSON_ITER_HOLDS_UTF8(&expr)) {
      std::string s = bson_iter_utf8(&expr, nullptr);
      if (!s.empty() && s[0] == '$') {
        // "$price" is the document's price field, with null put in when it is missing so that the
        // caller finds a value under key either way. Every other expression is taken as a
        // constant, as the 1 in {$sum: 1}.
        auto v = lookup(doc, s.substr(1));
        if (v) bson_append_iter(out, key, -1, &*v);
        else bson_append_null(out, key, -1);
        return;
      }
    }
    bson_append_iter(out, key, -1, &expr);
  }

  static std::vector<std::string> group(const std::vector<std::string>& docs, const bson_t& entry) {
    auto idExpr = find(entry, "_id");
    if (!idExpr) throw Refuse{15955, "Location15955", "a group must name its _id"};
    struct Acc {
      std::string field, op;
      bson_iter_t arg;
    };
    std::vector<Acc> accs;
    bson_iter_t it;
    bson_iter_init(&it, &entry);
    while (bson_iter_next(&it)) {
      if (std::string(bson_iter_key(&it)) == "_id") continue;
      // The argument's iterator walks entry's own bytes, which outlive the
      // accumulators (a copy of the sub-document would be gone by then).
      bson_iter_t op;
      if (!BSON_ITER_HOLDS_DOCUMENT(&it) || !bson_iter_recurse(&it, &op))
        throw Refuse{40234, "Location40234", std::string("The field '") + bson_iter_key(&it) + "' must be an accumulator object"};
      // {n: {}} names no accumulator and {n: {$sum: 1, $max: 1}} two.
      bool named = bson_iter_next(&op);
      // Looks ahead with a copy, so that op stays on the first accumulator and can be kept as its
      // argument. Advancing op itself would lose it.
      bson_iter_t more = op;
      if (!named || bson_iter_next(&more))
        throw Refuse{40238, "Location40238", std::string("The field '") + bson_iter_key(&it) + "' must specify one accumulator"};
      Acc acc{bson_iter_key(&it), bson_iter_key(&op), op};
      if (acc.op != "$sum" && acc.op != "$avg" && acc.op != "$min" && acc.op != "$max" && acc.op != "$first" &&
          acc.op != "$last")
        throw Refuse{15952, "Location15952", "unknown group operator '" + acc.op + "'"};
      accs.push_back(acc);
    }
    struct Group {
      std::string id;  // BSON {_id: value}
      // The vectors run parallel to accs: position i belongs to the i-th output field. Each
      // accumulator uses just the ones it needs.
      std::vector<double> sums;
      std::vector<int64_t> counts;
      std::vector<bool> doubles;
      std::vector<std::string> picks;  // BSON {v: value} for min/max/first/last
    };
    std::vector<Group> groups;
    for (const auto& raw : docs) {
      bson_t d;
      viewOf(raw, d);
      Doc idDoc;
      evalInto(&idDoc, "_id", *idExpr, d);
      std::string id = idDoc.bytes();
      // Groups are found by comparing values and not bytes, so ids 1 and 1.0 share a group, which
      // shows the id met first. The search is linear and groups come out in the order of their
      // first document.
      auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) {
        bson_t a, b;
        viewOf(x.id, a);
        viewOf(id, b);
        return compareDocs(a, b, true) == 0;
      });
      if (g == groups.end()) {
        groups.push_back({id, std::vector<double>(accs.size()), std::vector<int64_t>(accs.size()),
                          std::vector<bool>(accs.size()), std::vector<std::string>(accs.size())});
        g = groups.end() - 1;
      }
      for (size_t i = 0; i < accs.size(); ++i) {
        Doc v;
        evalInto(&v, "v", accs[i].arg, d);
        bson_iter_t vi;
        bson_iter_init_find(&vi, &v, "v");
        const auto& op = accs[i].op;
        if (op == "$sum" || op == "$avg") {
          // Values that are no number are passed over and not counted, so the $avg of 2, "x" and 4
          // is 6 / 2 = 3.
          if (BSON_ITER_HOLDS_NUMBER(&vi)) {
            g->sums[i] += BSON_ITER_HOLDS_DOUBLE(&vi) ? bson_iter_double(&vi) : static_cast<double>(bson_iter_as_int64(&vi));
            g->doubles[i] = g->doubles[i] || BSON_ITER_HOLDS_DOUBLE(&vi);
            g->counts[i]++;
          }
        } else if (op == "$first" && g->picks[i].empty()) {
          // A null value is stored as {v: null}, which is not an empty string, so a null in the
          // first document counts as the first value and is not replaced by a later one.
          g->picks[i] = v.bytes();
        } else if (op == "$last") {
          g->picks[i] = v.bytes();
        } else if (op == "$min" || op == "$max") {
          // Null and missing values take no part. Otherwise $min would return null as soon as one
          // document lacked the field, since null sorts below numbers.
          if (BSON_ITER_HOLDS_NULL(&vi)) continue;
          bool take = g->picks[i].empty();
          if (!take) {
            bson_t cur;
            viewOf(g->picks[i], cur);
            bson_iter_t ci;
            bson_iter_init_find(&ci, &cur, "v");
            int c = compare(&vi, &ci);
            take = op == "$min" ? c < 0 : c > 0;
          }
          if (take) g->picks[i] = v.bytes();
        }
      }
    }
    std::vector<std::string> out;
    for (const auto& g : groups) {
      Doc o;
      bson_t id;
      viewOf(g.id, id);
      // The stored id document already has the form {_id: value}, so joining it first puts _id in
      // front of the accumulated fields.
      bson_concat(&o, &id);
      for (size_t i = 0; i < accs.size(); ++i) {
        const auto& op = accs[i].op;
        const char* k = accs[i].field.c_str();
        // The sum is kept as a double and its type chosen at the end: 2 + 3 gives the int 5, 2 +
        // 3.0 the double 5.0 and two ints of 2000000000 the long 4000000000.
        if (op == "$sum") {
          if (g.doubles[i]) BSON_APPEND_DOUBLE(&o, k, g.sums[i]);
          else if (std::abs(g.sums[i]) < 2147483647.0) BSON_APPEND_INT32(&o, k, static_cast<int32_t>(g.sums[i]));
          else if (std::abs(g.sums[i]) < 9223372036854775807.0) BSON_APPEND_INT64(&o, k, static_cast<int64_t>(g.sums[i]));
          else BSON_APPEND_DOUBLE(&o, k, g.sums[i]);  // beyond a long, as the server turns to a double
        } else if (op == "$avg") {
          // Null when the group held no number at all, which also avoids dividing by zero.
          if (g.counts[i]) BSON_APPEND_DOUBLE(&o, k, g.sums[i] / static_cast<double>(g.counts[i]));
          else bson_append_null(&o, k, -1);
        } else if (g.picks[i].empty()) {
          bson_append_null(&o, k, -1);
        } else {
          bson_t p;
          viewOf(g.picks[i], p);
          bson_iter_t pi;
          bson_iter_init_find(&pi, &p, "v");
          bson_append_iter(&o, k, -1, &pi);
        }
      }
      out.push_back(o.bytes());
    }
    return out;
  }

  // The argument of $skip (a whole number from 0) or $limit (from 1).
  static int64_t stageCount(const bson_iter_t& arg, const std::string& name, const bson_t& stage) {
    bool skip = name == "$skip";
    if (!BSON_ITER_HOLDS_NUMBER(&arg)) {
      if (skip) throw Refuse{15972, "Location15972", "Argument to $skip must be a number"};
      throw Refuse{15957, "Location15957", "the limit must be specified as a number"};
    }
    auto n = whole(arg);
    // 5 and 5.0 are accepted, 2.5 and -1 refused. The two stages part at 0: $skip takes it and
    // changes nothing, $limit refuses it below.
    if (!n || *n < 0) {
      int code = skip ? 5107200 : 5107201;
      throw Refuse{code, "Location" + std::to_string(code),
                   "invalid argument to " + name + " stage: Expected a non-negative whole number in: " + ejson(stage)};
    }
    if (!skip && *n == 0) throw Refuse{15958, "Location15958", "the limit must be positive"};
    return *n;
  }

  // Takes the documents by value and hands the result of each stage to the next, so the order of
  // stages matters: a $limit before a $match cuts the list before it is filtered.
  static std::vector<std::string> pipeline(std::vector<std::string> docs, const bson_t& stages) {
    bson_iter_t it;
    bson_iter_init(&it, &stages);
    while (bson_iter_next(&it)) {
      bson_t stage;
      auto raw = subBytes(it);
      if (!viewOf(raw, stage)) throw Refuse{14, "TypeMismatch", "Each element of the 'pipeline' array must be an object"};
      // A stage is one field, its name, holding its argument.
      bson_iter_t arg;
      if (bson_count_keys(&stage) != 1 || !bson_iter_init(&arg, &stage) || !bson_iter_next(&arg))
        throw Refuse{40323, "Location40323", "A pipeline stage specification object must contain exactly one field."};
      std::string name = bson_iter_key(&arg);
      bson_t sub;
      auto subRaw = subBytes(arg);
      // sub is set just when this is true, so the stages that read it test isDoc first. subRaw
      // holds the bytes it looks at until the stage is done.
      bool isDoc = BSON_ITER_HOLDS_DOCUMENT(&arg) && viewOf(subRaw, sub);
      if (name == "$match") {
        if (!isDoc) throw Refuse{15959, "Location15959", "the match filter must be an expression in an object"};
        docs = filtered(docs, sub);
      } else if (name == "$sort") {
        if (!isDoc) throw Refuse{15973, "Location15973", "the $sort key specification must be an object"};
        if (bson_empty(&sub)) throw Refuse{15976, "Location15976", "$sort stage must have at least one sort key"};
        sortDocs(docs, sub);
      } else if (name == "$group") {
        if (!isDoc) throw Refuse{15947, "Location15947", "a group's fields must be specified in an object"};
        docs = group(docs, sub);
      } else if (name == "$skip" || name == "$limit") {
        auto n = static_cast<uint64_t>(stageCount(arg, name, stage));
        // The count is capped at the number of documents before it moves the iterator: $skip 50
        // over 3 documents removes 3, where begin() + 50 would point outside the vector.
        if (name == "$skip") docs.erase(docs.begin(), docs.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(n, docs.size())));
        else if (n < docs.size()) docs.resize(static_cast<size_t>(n));
      } else if (name == "$count") {
        std::string field = BSON_ITER_HOLDS_UTF8(&arg) ? bson_iter_utf8(&arg, nullptr) : "";
        if (field.empty()) throw Refuse{40156, "Location40156", "the count field must be a non-empty string"};
        if (field[0] == '$') throw Refuse{40158, "Location40158", "the count field cannot be a $-prefixed path"};
        if (field.find('.') != std::string::npos) throw Refuse{40160, "Location40160", "the count field cannot contain '.'"};
        Doc o;
        BSON_APPEND_INT32(&o, field.c_str(), static_cast<int32_t>(docs.size()));
        docs = {o.bytes()};
      } else {
        throw Refuse{40324, "Location40324", "Unrecognized pipeline stage name: '" + name + "'"};
      }
    }
    return docs;
  }

  // A cursor reply: the first batch now, the rest for getMore.
  void cursorReply(bson_t* reply, const std::string& ns, std::vector<std::string> docs, int64_t batch, const char* field = "firstBatch") {
    // A batch size of 0 is treated like an absent one and takes the default from the state.
    if (batch <= 0) batch = sim.state.value("mongo_batch", 101);
    Doc cur, arr;
    size_t n = std::min<size_t>(docs.size(), static_cast<size_t>(batch));
    for (size_t i = 0; i < n; ++i) {
      bson_t d;
      viewOf(docs[i], d);
      BSON_APPEND_DOCUMENT(&arr, std::to_string(i).c_str(), &d);
    }
    int64_t id = 0;
    // A cursor is stored only when something is left over. With 250 documents and a batch of 101,
    // positions 0 to 100 go out now and the cursor starts at 101; with 80 documents the id stays 0
    // and the client does not ask again.
    if (n < docs.size()) {
      id = data.nextCursor++;
      data.cursors[id] = Cursor{ns, std::move(docs), n};
    }
    BSON_APPEND_ARRAY(&cur, field, &arr);
    BSON_APPEND_INT64(&cur, "id", id);
    BSON_APPEND_UTF8(&cur, "ns", ns.c_str());
    BSON_APPEND_DOCUMENT(reply, "cursor", &cur);
  }

  void getMore(const bson_t& cmd, const std::string& db, bson_t* reply) {
    int64_t batch = countOption(cmd, "batchSize", "batchSize");
    auto idIt = find(cmd, "getMore");
    int64_t id = idIt ? asLong(*idIt) : 0;
    auto c = data.cursors.find(id);
    if (c == data.cursors.end()) throw Refuse{43, "CursorNotFound", "cursor id " + std::to_string(id) + " not found"};
    // A cursor can be read just through the namespace it was opened on. db has been checked
    // against the user in run, so this also keeps one database's user away from another's cursors.
    if (c->second.ns != db + "." + text(cmd, "collection"))
      throw Refuse{13, "Unauthorized", "Requested getMore on namespace '" + db + "." + text(cmd, "collection") +
                                           "', but cursor belongs to a different namespace " + c->second.ns};
    // Without a batch size everything that is left is sent. The size is more than enough once some
    // documents have gone out, and the min below cuts it to the end.
    if (batch <= 0) batch = static_cast<int64_t>(c->second.docs.size());
    Doc cur, arr;
    size_t end = std::min(c->second.docs.size(), c->second.next + static_cast<size_t>(batch));
    for (size_t i = c->second.next, k = 0; i < end; ++i, ++k) {
      bson_t d;
      viewOf(c->second.docs[i], d);
      BSON_APPEND_DOCUMENT(&arr, std::to_string(k).c_str(), &d);
    }
    c->second.next = end;
    // Copied because erasing the cursor below destroys the string that the reply still needs.
    std::string ns = c->second.ns;
    // A drained cursor is removed at once and reported as id 0, so the client neither asks again
    // nor has to close it.
    if (end >= c->second.docs.size()) {
      data.cursors.erase(c);
      id = 0;
    }
    BSON_APPEND_ARRAY(&cur, "nextBatch", &arr);
    BSON_APPEND_INT64(&cur, "id", id);
    BSON_APPEND_UTF8(&cur, "ns", ns.c_str());
    BSON_APPEND_DOCUMENT(reply, "cursor", &cur);
  }

  // The documents named in a write: the body's array or the document
  // sequence. An entry that is no document refuses the whole command
  // before any of it is done.
  static std::vector<std::string> listOf(const bson_t& cmd, const char* key) {
    std::vector<std::string> out;
    bson_t arr;
    auto raw = subOf(cmd, key);
    // A missing list, or a field that holds no array, gives no entries. serve has already folded
    // document sequences into arrays of the same name, so both ways of sending arrive here alike.
    if (!viewOf(raw, arr)) return out;
    bson_iter_t it;
    bson_iter_init(&it, &arr);
    while (bson_iter_next(&it)) {
      if (!BSON_ITER_HOLDS_DOCUMENT(&it))
        throw Refuse{14, "TypeMismatch", "BSON field '" + firstKey(cmd) + "." + key + "." + bson_iter_key(&it) +
                                             "' is the wrong type, expected type 'object'"};
      out.push_back(subBytes(it));
    }
    return out;
  }

  // The key values of doc under an index, as one document for comparing.
  static std::string keyOf(const Index& ix, const bson_t& doc) {
    Doc out;
    bson_t k;
    viewOf(ix.key, k);
    bson_iter_t it;
    bson_iter_init(&it, &k);
    while (bson_iter_next(&it)) {
      auto v = lookup(doc, bson_iter_key(&it));
      // A missing field counts as null. Two documents that both lack a uniquely indexed field
      // therefore collide.
      if (v) bson_append_iter(&out, bson_iter_key(&it), -1, &*v);
      else bson_append_null(&out, bson_iter_key(&it), -1);
    }
    return out.bytes();
  }

  // The unique index doc would break in c (skipping position self), if any.
  static std::optional<Refuse> duplicate(const std::string& db, const std::string& name, const Coll& c,
                                         const bson_t& doc, size_t self) {
    for (const auto& ix : c.indexes) {
      // _id_ is enforced although its unique flag is false; other indexes count only when they are
      // unique.
      if (!ix.unique && ix.name != "_id_") continue;
      auto mine = keyOf(ix, doc);
      for (size_t i = 0; i < c.docs.size(); ++i) {
        // On an update or an index check a document must not collide with itself. insert passes
        // SIZE_MAX, which is no position in the vector, so nothing is skipped.
        if (i == self) continue;
        bson_t other, a, b;
        viewOf(c.docs[i], other);
        auto theirs = keyOf(ix, other);
        viewOf(mine, a);
        viewOf(theirs, b);
        // Names need no comparing, as both key documents were built from the same index.
        // Comparison is by value, so 1 collides with 1.0.
        if (compareDocs(a, b, false) == 0)
          return Refuse{11000, "DuplicateKey", "E11000 duplicate key error collection: " + db + "." + name +
                                                   " index: " + ix.name + " dup key: " + ejson(a)};
      }
    }
    return std::nullopt;
  }

  static void writeError(bson_t* errors, int index, const Refuse& r) {
    Doc e;
    BSON_APPEND_INT32(&e, "index", index);
    BSON_APPEND_INT32(&e, "code", r.code);
    BSON_APPEND_UTF8(&e, "errmsg", r.message.c_str());
    // The number of entries so far is the next array key, "0" and then "1", so the document can be
    // sent as an array as it stands.
    BSON_APPEND_DOCUMENT(errors, std::to_string(bson_count_keys(errors)).c_str(), &e);
  }

  void insert(const bson_t& cmd, const std::string& db, bson_t* reply) {
    std::string name = text(cmd, "insert");
    auto& c = realColl(db, name);
    Doc errors;
    int n = 0, i = 0;
    for (const auto& raw : listOf(cmd, "documents")) {
      bson_t d;
      viewOf(raw, d);
      Doc stored;
      // A document without an _id gets a generated one, placed in front of its fields. One that
      // brings its own is stored with its fields in the order they came.
      if (!find(d, "_id")) {
        bson_oid_t oid;
        bson_oid_init(&oid, nullptr);
        BSON_APPEND_OID(&stored, "_id", &oid);
      }
      bson_concat(&stored, &d);
      // Documents are added one by one, so a duplicate within the same command is found too. If
      // the second of three collides, the first stays stored and the reply holds n: 1 and an error
      // with index 1.
      if (auto dup = duplicate(db, name, c, stored.b, SIZE_MAX)) {
        writeError(&errors, i, *dup);
        break;  // ordered
      }
      c.docs.push_back(stored.bytes());
      ++n, ++i;
    }
    BSON_APPEND_INT32(reply, "n", n);
    if (!bson_empty(&errors.b)) BSON_APPEND_ARRAY(reply, "writeErrors", &errors);
  }

  void update(const bson_t& cmd, const std::string& db, bson_t* reply) {
    std::string name = text(cmd, "update");
    auto& c = realColl(db, name);
    Doc errors;
    int matched = 0, modified = 0, i = 0;
    for (const auto& raw : listOf(cmd, "updates")) {
      bson_t u, q, repl;
      viewOf(raw, u);
      auto qRaw = subOf(u, "q"), uRaw = subOf(u, "u");
      if (!viewOf(qRaw, q) || !viewOf(uRaw, repl)) {
        writeError(&errors, i, {9, "FailedToParse", "the stand-in applies replacement documents only"});
        break;
      }
      std::string first = firstKey(repl);
      // The first key alone decides, as in filters: {$set: ...} is refused, {name: ...} replaces
      // the document.
      if (!first.empty() && first[0] == '$') {
        writeError(&errors, i, {9, "FailedToParse", "the stand-in applies replacement documents only"});
        break;
      }
      for (size_t k = 0; k < c.docs.size(); ++k) {
        bson_t d;
        viewOf(c.docs[k], d);
        if (!matches(d, q)) continue;
        ++matched;
        auto oldID = find(d, "_id");
        Doc next;
        if (auto newID = find(repl, "_id")) {
          // The _id may be repeated but not changed. The values are compared as elsewhere, so the
          // long 1 is accepted where the int 1 is stored.
          if (!oldID || compare(&*oldID, &*newID) != 0) {
            writeError(&errors, i, {66, "ImmutableField",
                                    "After applying the update, the (immutable) field '_id' was found to have been "
                                    "altered"});
            break;
          }
          bson_concat(&next, &repl);
        } else {
          // A replacement without an _id keeps the old one, put in front. oldID points into the
          // stored bytes, so this has to happen before they are overwritten below.
          if (oldID) bson_append_iter(&next, "_id", -1, &*oldID);
          bson_concat(&next, &repl);
        }
        if (auto dup = duplicate(db, name, c, next.b, k)) {
          writeError(&errors, i, *dup);
          break;
        }
        // A replacement that gives the same bytes counts as matched but not as modified.
        if (next.bytes() != c.docs[k]) ++modified;
        c.docs[k] = next.bytes();
        break;  // replacements touch one document
      }
      ++i;
    }
    BSON_APPEND_INT32(reply, "n", matched);
    BSON_APPEND_INT32(reply, "nModified", modified);
    if (!bson_empty(&errors.b)) BSON_APPEND_ARRAY(reply, "writeErrors", &errors);
  }

  void remove(const bson_t& cmd, const std::string& db, bson_t* reply) {
    std::string name = text(cmd, "delete");
    // Looked up without creating: a delete on a missing collection answers n: 0 and leaves no
    // empty collection behind.
    auto* c = coll(db, name);
    if (c && c->view) throw Refuse{166, "CommandNotSupportedOnView", "Namespace " + db + "." + name + " is a view, not a collection"};
    // Every statement is read before any is applied.
    std::vector<std::pair<std::string, int64_t>> statements;  // filter (BSON), limit
    for (const auto& raw : listOf(cmd, "deletes")) {
      bson_t d;
      viewOf(raw, d);
      auto q = find(d, "q");
      if (!q) throw Refuse{40414, "Location40414", "BSON field 'delete.deletes.q' is missing but a required field"};
      if (!BSON_ITER_HOLDS_DOCUMENT(&*q))
        throw Refuse{14, "TypeMismatch", "BSON field 'delete.deletes.q' is the wrong type, expected type 'object'"};
      statements.emplace_back(subBytes(*q), number(d, "limit", 0));
    }
    int n = 0;
    for (const auto& [qRaw, limit] : statements) {
      bson_t q;
      viewOf(qRaw, q);
      if (!c) continue;
      // k moves on only when a document is kept. After an erase the next document has slid into
      // position k, and stepping on would pass over it.
      for (size_t k = 0; k < c->docs.size();) {
        bson_t doc;
        viewOf(c->docs[k], doc);
        if (matches(doc, q)) {
          c->docs.erase(c->docs.begin() + static_cast<long>(k));
          ++n;
          // A limit of 1 removes the first match alone; with 0, which is also used when it is
          // absent, the statement removes every match.
          if (limit == 1) break;
        } else {
          ++k;
        }
      }
    }
    BSON_APPEND_INT32(reply, "n", n);
  }

  static int64_t sizeOf(const Coll& c) {
    int64_t n = 0;
    for (const auto& d : c.docs) n += static_cast<int64_t>(d.size());
    return n;
  }

  void run(Connection& c, const std::string& name, const bson_t& cmd, const std::string& db, bson_t* reply);
};

bool isWrite(const std::string& n) {
  // The list is what keeps read-only users from writing, so a command added to run that changes
  // data must be named here as well.
  static const std::vector<std::string> w = {"insert", "update", "delete", "create", "drop", "createIndexes",
                                             "dropIndexes", "dropDatabase", "findAndModify", "renameCollection",
                                             "collMod"};
  return std::find(w.begin(), w.end(), n) != w.end();
}

void Server::run(Connection& c, const std::string& name, const bson_t& cmd, const std::string& db, bson_t* reply) {
  if (name == "hello" || name == "isMaster" || name == "ismaster") return hello(c, cmd, name, reply);
  if (name == "saslStart") return saslStart(c, cmd, db, reply);
  if (name == "saslContinue") return saslContinue(c, cmd, reply);
  // These have nothing to report: serve adds ok: 1 to every reply that was not refused.
  if (name == "ping" || name == "endSessions") return;
  if (name == "buildInfo" || name == "buildinfo") {
    BSON_APPEND_UTF8(reply, "version", "7.0.5");
    return;
  }
  // What stands above this line must work before a login, since the login itself is made of it.
  // Code that touches stored data belongs below the next check.
  if (!c.user) throw Refuse{13, "Unauthorized", "command " + name + " requires authentication"};
  // A user may work on its own database only. The handlers below rely on this and use db without
  // checking it again.
  if (db != c.user->db || (c.user->readOnly && isWrite(name)))
    throw Refuse{13, "Unauthorized", "not authorized on " + db + " to execute command { " + name + ": ... }"};

  if (name == "listCollections") {
    bson_t filter;
    auto fRaw = subOf(cmd, "filter");
    bool hasFilter = viewOf(fRaw, filter);
    std::vector<std::string> entries;
    for (const auto& [n, col] : data.dbs[db]) {
      Doc entry, options, info, idIx, key;
      BSON_APPEND_UTF8(&entry, "name", n.c_str());
      BSON_APPEND_UTF8(&entry, "type", col.view ? "view" : "collection");
      if (col.view) {
        BSON_APPEND_UTF8(&options, "viewOn", col.viewOn.c_str());
        bson_t p;
        if (viewOf(col.pipeline, p)) BSON_APPEND_ARRAY(&options, "pipeline", &p);
      }
      BSON_APPEND_DOCUMENT(&entry, "options", &options);
      BSON_APPEND_BOOL(&info, "readOnly", col.view);
      BSON_APPEND_DOCUMENT(&entry, "info", &info);
      if (!col.view) {
        BSON_APPEND_INT32(&idIx, "v", 2);
        BSON_APPEND_INT32(&key, "_id", 1);
        BSON_APPEND_DOCUMENT(&idIx, "key", &key);
        BSON_APPEND_UTF8(&idIx, "name", "_id_");
        BSON_APPEND_DOCUMENT(&entry, "idIndex", &idIx);
      }
      // The filter runs over the finished entry, so name, type and nested paths such as
      // options.viewOn can all be asked for.
      if (!hasFilter || matches(entry.b, filter)) entries.push_back(entry.bytes());
    }
    bson_t cursorOpts;
    auto coRaw = subOf(cmd, "cursor");
    int64_t batch = viewOf(coRaw, cursorOpts) ? number(cursorOpts, "batchSize", 0) : 0;
    return cursorReply(reply, db + ".$cmd.listCollections", std::move(entries), batch);
  }
  if (name == "collStats") {
    std::string n = text(cmd, "collStats");
    auto* col = coll(db, n);
    if (!col) throw Refuse{26, "NamespaceNotFound", "Collection [" + db + "." + n + "] not found."};
    if (col->view) throw Refuse{166, "CommandNotSupportedOnView", "Namespace " + db + "." + n + " is a view, not a collection"};
    // The sizes reported are worked out from the BSON bytes held and not measured. With two
    // indexes totalIndexSize is 8192.
    int64_t size = sizeOf(*col);
    BSON_APPEND_UTF8(reply, "ns", (db + "." + n).c_str());
    BSON_APPEND_INT32(reply, "count", static_cast<int32_t>(col->docs.size()));
    BSON_APPEND_INT64(reply, "size", size);
    // A whole number, so 250 bytes in 3 documents give 83. The check for an empty collection
    // avoids dividing by zero.
    BSON_APPEND_INT32(reply, "avgObjSize", col->docs.empty() ? 0 : static_cast<int32_t>(size / static_cast<int64_t>(col->docs.size())));
    BSON_APPEND_INT64(reply, "storageSize", size + 4096);
    BSON_APPEND_INT32(reply, "nindexes", static_cast<int32_t>(col->indexes.size()));
    BSON_APPEND_INT64(reply, "totalIndexSize", 4096 * static_cast<int64_t>(col->indexes.size()));
    return;
  }
  if (name == "dbStats") {
    int64_t colls = 0, views = 0, objects = 0, size = 0, indexes = 0;
    for (const auto& [n, col] : data.dbs[db]) {
      if (col.view) {
        // Views are counted on their own and add nothing to objects, sizes or indexes, since they
        // hold no documents.
        ++views;
        continue;
      }
      ++colls;
      objects += static_cast<int64_t>(col.docs.size());
      size += sizeOf(col);
      indexes += static_cast<int64_t>(col.indexes.size());
    }
    BSON_APPEND_UTF8(reply, "db", db.c_str());
    BSON_APPEND_INT64(reply, "collections", colls);
    BSON_APPEND_INT64(reply, "views", views);
    BSON_APPEND_INT64(reply, "objects", objects);
    BSON_APPEND_DOUBLE(reply, "avgObjSize", objects ? static_cast<double>(size) / static_cast<double>(objects) : 0.0);
    BSON_APPEND_INT64(reply, "dataSize", size);
    BSON_APPEND_INT64(reply, "storageSize", size + 4096 * colls);
    BSON_APPEND_INT64(reply, "indexes", indexes);
    BSON_APPEND_INT64(reply, "indexSize", 4096 * indexes);
    BSON_APPEND_DOUBLE(reply, "scaleFactor", 1.0);
    return;
  }
  if (name == "count") {
    bson_t q;
    auto qRaw = subOf(cmd, "query");
    // Read through source, so counting a view counts what its pipeline returns.
    auto docs = source(db, text(cmd, "count"));
    if (viewOf(qRaw, q)) docs = filtered(docs, q);
    BSON_APPEND_INT32(reply, "n", static_cast<int32_t>(docs.size()));
    return;
  }
  if (name == "find") {
    std::string n = text(cmd, "find");
    bson_t filter, sort;
    auto fRaw = subOf(cmd, "filter"), sRaw = subOf(cmd, "sort");
    // The client library passes a negative limit on as it was given: its
    // size is the limit.
    int64_t skip = countOption(cmd, "skip", "skip"), limit = countOption(cmd, "limit", "limit", 0, true),
            batch = countOption(cmd, "batchSize", "batchSize");
    // -5 becomes 5. The smallest long has no positive counterpart and negating it would overflow,
    // so it is mapped to the largest.
    if (limit < 0) limit = limit == INT64_MIN ? INT64_MAX : -limit;
    auto docs = source(db, n);
    if (viewOf(fRaw, filter)) docs = filtered(docs, filter);
    // The order is fixed: filter, sort, skip, limit. Of 10 matches sorted, skip 3 and limit 5
    // leave the 4th to the 8th; a limit of 0 means none.
    if (viewOf(sRaw, sort)) sortDocs(docs, sort);
    docs.erase(docs.begin(), docs.begin() + std::min<int64_t>(skip, static_cast<int64_t>(docs.size())));
    if (limit > 0 && static_cast<uint64_t>(limit) < docs.size()) docs.resize(static_cast<size_t>(limit));
    // Widens the batch to the whole result, so that cursorReply leaves no cursor open for a client
    // that will not ask for more.
    if (auto single = find(cmd, "singleBatch"); single && bson_iter_as_bool(&*single) && batch <= 0) batch = static_cast<int64_t>(docs.size());
    return cursorReply(reply, db + "." + n, std::move(docs), batch);
  }
  if (name == "getMore") return getMore(cmd, db, reply);
  if (name == "killCursors") {
    Doc killed, notFound;
    bson_t ids;
    auto raw = subOf(cmd, "cursors");
    if (viewOf(raw, ids)) {
      bson_iter_t it;
      bson_iter_init(&it, &ids);
      while (bson_iter_next(&it)) {
        int64_t id = asLong(it);
        // erase returns how many entries it removed, 1 or 0, which sorts the id into one of the
        // two lists. An unknown id is reported and does not fail the command.
        auto& target = data.cursors.erase(id) ? killed : notFound;
        BSON_APPEND_INT64(&target, std::to_string(bson_count_keys(&target.b)).c_str(), id);
      }
    }
    BSON_APPEND_ARRAY(reply, "cursorsKilled", &killed);
    BSON_APPEND_ARRAY(reply, "cursorsNotFound", &notFound);
    return;
  }
  if (name == "aggregate") {
    std::string n = text(cmd, "aggregate");
    bson_t stages, cursorOpts;
    auto pRaw = subOf(cmd, "pipeline"), cRaw = subOf(cmd, "cursor");
    if (!viewOf(pRaw, stages)) throw Refuse{9, "FailedToParse", "'pipeline' option must be specified as an array"};
    if (!viewOf(cRaw, cursorOpts)) throw Refuse{9, "FailedToParse", "The 'cursor' option is required"};
    int64_t batch = countOption(cursorOpts, "batchSize", "cursor.batchSize");
    // For a view, source has already applied the view's own pipeline, and the stages of this
    // command run on its result.
    auto docs = pipeline(source(db, n), stages);
    return cursorReply(reply, db + "." + n, std::move(docs), batch);
  }
  if (name == "insert") return insert(cmd, db, reply);
  if (name == "update") return update(cmd, db, reply);
  if (name == "delete") return remove(cmd, db, reply);
  if (name == "listIndexes") {
    std::string n = text(cmd, "listIndexes");
    auto* col = coll(db, n);
    if (!col) throw Refuse{26, "NamespaceNotFound", "ns does not exist: " + db + "." + n};
    if (col->view) throw Refuse{166, "CommandNotSupportedOnView", "Namespace " + db + "." + n + " is a view, not a collection"};
    std::vector<std::string> entries;
    for (const auto& ix : col->indexes) {
      Doc entry;
      bson_t key;
      viewOf(ix.key, key);
      BSON_APPEND_INT32(&entry, "v", 2);
      BSON_APPEND_DOCUMENT(&entry, "key", &key);
      BSON_APPEND_UTF8(&entry, "name", ix.name.c_str());
      if (ix.unique) BSON_APPEND_BOOL(&entry, "unique", true);
      entries.push_back(entry.bytes());
    }
    return cursorReply(reply, db + "." + n, std::move(entries), 0);
  }
  if (name == "createIndexes") {
    std::string n = text(cmd, "createIndexes");
    // Has to be read before realColl, which creates the collection when it is missing.
    bool existed = coll(db, n) != nullptr;
    auto& col = realColl(db, n);
    // A collection just created already has _id_, so adding one index to it is answered with 1
    // before and 2 after.
    int before = static_cast<int>(col.indexes.size());
    for (const auto& raw : listOf(cmd, "indexes")) {
      bson_t entry, key;
      viewOf(raw, entry);
      auto keyRaw = subOf(entry, "key");
      if (!viewOf(keyRaw, key) || bson_empty(&key)) throw Refuse{67, "CannotCreateIndex", "Index keys cannot be empty."};
      Index ix{text(entry, "name"), keyRaw, false};
      if (auto u = find(entry, "unique")) ix.unique = bson_iter_as_bool(&*u);
      if (ix.name.empty()) throw Refuse{9, "FailedToParse", "an index needs its 'name' field"};
      // Asking again for an index that exists with the same keys and the same unique flag changes
      // nothing, so a program may create its indexes at every start. The same name with another
      // definition is refused.
      auto same = std::find_if(col.indexes.begin(), col.indexes.end(), [&](const Index& x) { return x.name == ix.name; });
      if (same != col.indexes.end()) {
        if (same->key != ix.key || same->unique != ix.unique)
          throw Refuse{86, "IndexKeySpecsConflict", "An existing index has the same name as the requested index. "
                                                    "Requested index: " + ejson(entry)};
        continue;
      }
      if (ix.unique) {
        // The index is added before the check because duplicate reads the collection's list. If
        // two stored documents collide it is taken out again, so a refused unique index does not
        // stay behind.
        col.indexes.push_back(ix);
        for (size_t k = 0; k < col.docs.size(); ++k) {
          bson_t d;
          viewOf(col.docs[k], d);
          if (auto dup = duplicate(db, n, col, d, k)) {
            col.indexes.pop_back();
            throw *dup;
          }
        }
        continue;
      }
      col.indexes.push_back(ix);
    }
    BSON_APPEND_INT32(reply, "numIndexesBefore", before);
    BSON_APPEND_INT32(reply, "numIndexesAfter", static_cast<int32_t>(col.indexes.size()));
    BSON_APPEND_BOOL(reply, "createdCollectionAutomatically", !existed);
    return;
  }
  if (name == "dropIndexes") {
    std::string n = text(cmd, "dropIndexes");
    auto* col = coll(db, n);
    if (!col || col->view) throw Refuse{26, "NamespaceNotFound", "ns not found " + db + "." + n};
    std::string ix = text(cmd, "index");
    BSON_APPEND_INT32(reply, "nIndexesWas", static_cast<int32_t>(col->indexes.size()));
    if (ix == "*") {
      // Keeps _id_, which ensure put first in the list.
      col->indexes.resize(1);
      return;
    }
    if (ix == "_id_") throw Refuse{72, "InvalidOptions", "cannot drop _id index"};
    auto it = std::find_if(col->indexes.begin(), col->indexes.end(), [&](const Index& x) { return x.name == ix; });
    if (it == col->indexes.end()) throw Refuse{27, "IndexNotFound", "index not found with name [" + ix + "]"};
    col->indexes.erase(it);
    return;
  }
  if (name == "create") {
    std::string n = text(cmd, "create");
    if (n.empty()) throw Refuse{73, "InvalidNamespace", "Invalid namespace specified '" + db + ".'"};
    if (coll(db, n)) throw Refuse{48, "NamespaceExists", "Collection " + db + "." + n + " already exists."};
    std::string viewOn = text(cmd, "viewOn");
    if (!viewOn.empty()) {
      auto& v = data.dbs[db][n];
      v.view = true;
      v.viewOn = viewOn;
      v.pipeline = subOf(cmd, "pipeline");
      if (v.pipeline.empty()) {
        // An array and a document have the same BSON framing, so an empty document serves as an
        // empty pipeline. source can then view it, and the documents pass through unchanged.
        Doc empty;
        v.pipeline = empty.bytes();
      }
      return;
    }
    ensure(db, n);
    return;
  }
  if (name == "drop") {
    std::string n = text(cmd, "drop");
    auto* col = coll(db, n);
    if (!col) throw Refuse{26, "NamespaceNotFound", "ns not found"};
    // col points into the map and is invalid after the erase, so the count is read first.
    BSON_APPEND_INT32(reply, "nIndexesWas", static_cast<int32_t>(col->indexes.size()));
    BSON_APPEND_UTF8(reply, "ns", (db + "." + n).c_str());
    data.dbs[db].erase(n);
    return;
  }
  if (name == "dropDatabase") {
    data.dbs.erase(db);
    return;
  }
  // Anything else comes back as it was sent.
  BSON_APPEND_DOCUMENT(reply, "echo", &cmd);
}

// --- the wire

bool readFull(int fd, char* p, size_t n) {
  while (n > 0) {
    // TCP delivers a stream, and one read may bring part of a message, so this goes on until n
    // bytes have come. A closed connection and an error both give false; n = 0 succeeds without
    // reading.
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}
bool writeFull(int fd, const std::string& s) {
  const char* p = s.data();
  size_t n = s.size();
  while (n > 0) {
    // MSG_NOSIGNAL makes a send to a client that has gone return an error. Otherwise SIGPIPE would
    // end the whole process.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}
int32_t le32(const char* p) {
  uint32_t v;
  // Copied because p may stand at any offset in the message, where reading an int32 directly could
  // be misaligned. The wire is little-endian whatever the host is.
  std::memcpy(&v, p, 4);
  return static_cast<int32_t>(le32toh(v));
}
void put32(std::string& out, int32_t v) {
  uint32_t le = htole32(static_cast<uint32_t>(v));
  out.append(reinterpret_cast<const char*>(&le), 4);
}

constexpr int32_t kOpReply = 1, kOpQuery = 2004, kOpMsg = 2013;

std::string message(int32_t id, int32_t responseTo, int32_t op, const std::string& body) {
  std::string out;
  // The length counts the 16 header bytes too: a body of 30 bytes is announced as 46. responseTo
  // repeats the request's id, by which the client pairs the answer with it.
  put32(out, static_cast<int32_t>(16 + body.size()));
  put32(out, id);
  put32(out, responseTo);
  put32(out, op);
  return out + body;
}

void serve(Server& srv, int fd) {
  Connection c{srv, fd, std::nullopt, {}, srv.nextConn++};
  int32_t nextID = 1;
  bool handshaken = false;
  for (;;) {
    char head[16];
    if (!readFull(fd, head, 16)) break;
    int32_t len = le32(head), reqID = le32(head + 4), op = le32(head + 12);
    // The lower bound keeps len - 16 from going negative, the upper one limits what is allocated
    // for a single message. After a bad length the next message's start is unknown, so the
    // connection ends.
    if (len < 16 || len > 48000000) break;
    std::string body(static_cast<size_t>(len - 16), '\0');
    if (!readFull(fd, body.data(), body.size())) break;

    Doc cmd;
    std::string db;
    bool moreToCome = false;
    if (op == kOpQuery) {
      // flags, full collection name, skip, return, query document
      if (body.size() < 4) break;
      size_t at = 4;
      auto nul = body.find('\0', at);
      if (nul == std::string::npos) break;
      std::string ns = body.substr(at, nul - at);
      db = ns.substr(0, ns.find('.'));
      // Steps over the closing zero of the name and two 4-byte numbers. For "admin.$cmd" the name
      // starts at 4 and its zero is at 14, so the query document begins at 23.
      at = nul + 1 + 8;
      if (at + 4 > body.size() || at + static_cast<size_t>(le32(body.data() + at)) > body.size()) break;
      Doc q(std::string_view(body).substr(at, static_cast<size_t>(le32(body.data() + at))));
      // A query may wrap its command as {$query: {...}, $readPreference: ...}.
      auto inner = subOf(q.b, "$query");
      if (!inner.empty()) {
        Doc unwrapped(inner);
        bson_concat(&cmd.b, &unwrapped.b);
      } else {
        bson_concat(&cmd.b, &q.b);
      }
    } else if (op == kOpMsg) {
      if (body.size() < 5) break;
      uint32_t flags = static_cast<uint32_t>(le32(body.data()));
      // Bit 1 of the flags says that the sender goes on without waiting. Such a command is run,
      // but no answer is sent.
      moreToCome = flags & 2;
      // Bit 0 announces a 4-byte checksum at the end. It is kept out of the sections here and not
      // verified.
      size_t end = body.size() - ((flags & 1) ? 4 : 0), at = 4;
      std::map<std::string, std::vector<std::string>> sequences;
      bool broken = false;
      while (at < end) {
        char kind = body[at++];
        if (at + 4 > end) {
          broken = true;
          break;
        }
        int32_t size = le32(body.data() + at);
        // 5 bytes is the smallest BSON document, and a section may not reach past the end.
        // Checking this first keeps the reads below inside the message.
        if (size < 5 || at + static_cast<size_t>(size) > end) {
          broken = true;
          break;
        }
        if (kind == 0) {
          Doc b(std::string_view(body).substr(at, static_cast<size_t>(size)));
          bson_concat(&cmd.b, &b.b);
          at += static_cast<size_t>(size);
        } else {
          // A sequence's size counts its own 4 bytes, so it is measured from at and not from the
          // name that follows.
          size_t stop = at + static_cast<size_t>(size);
          size_t p = at + 4;
          auto nul = body.find('\0', p);
          if (nul == std::string::npos || nul >= stop) {
            broken = true;
            break;
          }
          std::string ident = body.substr(p, nul - p);
          p = nul + 1;
          auto& docs = sequences[ident];
          while (p + 4 <= stop) {
            int32_t dl = le32(body.data() + p);
            if (dl < 5 || p + static_cast<size_t>(dl) > stop) break;
            docs.push_back(body.substr(p, static_cast<size_t>(dl)));
            p += static_cast<size_t>(dl);
          }
          at = stop;
        }
      }
      if (broken) break;  // a message that does not add up ends the connection
      // Added after all sections are read, since a sequence may come before the body. The
      // command's name has to stay the first key, from which it is read below.
      for (const auto& [ident, docs] : sequences) {
        Doc arr;
        for (size_t i = 0; i < docs.size(); ++i) {
          bson_t d;
          viewOf(docs[i], d);
          BSON_APPEND_DOCUMENT(&arr, std::to_string(i).c_str(), &d);
        }
        BSON_APPEND_ARRAY(&cmd, ident.c_str(), &arr);
      }
      db = text(cmd.b, "$db");
    } else {
      break;  // OP_COMPRESSED and the legacy operations are not asked for
    }

    std::string name = firstKey(cmd.b);
    Doc reply;
    {
      // Held while the command is logged, checked against the failure rules and run, so commands
      // of different connections take effect one after another and handlers need no lock of their
      // own.
      std::unique_lock lk(srv.sim.mu);
      auto& st = srv.sim.state;
      Doc logged;
      // The session and cluster time are left out. The target has to be initialised already for
      // this call, as Doc does.
      bson_copy_to_excluding_noinit(&cmd.b, &logged.b, "lsid", "$clusterTime", nullptr);
      auto logText = ejson(logged.b);
      try {
        st["mongo_last"][name] = json::parse(logText);
      } catch (const std::exception&) {
        st["mongo_last"][name] = logText;
      }
      st["mongo_ops"][name] = op == kOpQuery ? "OP_QUERY" : "OP_MSG";
      if (!handshaken) st["mongo_handshake_op"] = st["mongo_ops"][name];
      // Read before the command runs and left at 0 for a connection's first message, so a long
      // pause does not keep clients from connecting.
      int delay = handshaken ? st.value("mongo_delay_ms", 0) : 0;
      try {
        auto& f = st["mongo_fail"];
        if (f.is_object() && f.contains(name)) {
          // A copy, because the entry may be erased before its code and message are read.
          auto rule = f[name];
          int times = rule.value("times", 0);
          // With times 2 the first refusal lowers it to 1 and the second removes the rule. The
          // throw comes before run, so a command refused this way changes no stored data.
          if (times == 1) f.erase(name);
          else if (times > 1) f[name]["times"] = times - 1;
          throw Refuse{rule.value("code", 8000), "Simulated", rule.value("message", "simulated failure")};
        }
        srv.run(c, name, cmd.b, db, &reply.b);
        BSON_APPEND_DOUBLE(&reply.b, "ok", 1.0);
      } catch (const Refuse& r) {
        // Drops whatever the handler had written before it refused. dropIndexes, for one, appends
        // nIndexesWas before it looks for the index.
        bson_reinit(&reply.b);
        BSON_APPEND_DOUBLE(&reply.b, "ok", 0.0);
        BSON_APPEND_UTF8(&reply.b, "errmsg", r.message.c_str());
        BSON_APPEND_INT32(&reply.b, "code", r.code);
        BSON_APPEND_UTF8(&reply.b, "codeName", r.codeName.c_str());
      }
      if (delay > 0) {
        // Released for the pause, so that only this connection waits and the others go on working.
        lk.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      }
    }
    handshaken = true;
    if (moreToCome) continue;
    std::string out;
    std::string doc = reply.bytes();
    if (op == kOpQuery) {
      put32(out, 0);  // response flags
      out.append(8, '\0');  // cursor id
      put32(out, 0);  // starting from
      put32(out, 1);  // number returned
      out += doc;
      if (!writeFull(fd, message(nextID++, reqID, kOpReply, out))) break;
    } else {
      // An OP_MSG answer is 4 bytes of flags, a zero byte announcing a single document, and then
      // the document.
      put32(out, 0);
      out += '\0';
      out += doc;
      if (!writeFull(fd, message(nextID++, reqID, kOpMsg, out))) break;
    }
  }
  ::close(fd);
}

}  // namespace

void mongoForget(Sim& s, const std::string& database) {
  // Takes no lock itself, while serve uses the same map under sim.mu, so the caller has to hold
  // it. Open cursors stay usable, as they have their own copies.
  if (s.mongo) s.mongo->dbs.erase(database);
}

void mongoReset(Sim& s) {
  if (!s.mongo) return;
  // Emptied in place and not replaced: the running Server refers to this very object, and a new
  // one would leave it with a dangling reference.
  s.mongo->dbs.clear();
  s.mongo->cursors.clear();
}

std::string startMongo(Sim& s, const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("-mongo needs host:port, not " + addr);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  // inet_pton reads numeric addresses only, so a name such as localhost is refused. The first byte
  // must be 127, which keeps the server unreachable from other machines.
  if (inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr) != 1 || !(ntohl(sa.sin_addr.s_addr) >> 24 == 127))
    throw std::runtime_error("-mongo must be a loopback IPv4 address, not " + addr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Lets the port be bound again right after a restart, while connections of the earlier process
  // are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0)
    throw std::runtime_error("listen for MongoDB on " + addr + ": " + std::strerror(errno));
  socklen_t len = sizeof sa;
  // With port 0 the system picks a free port. It is read back here so that the address returned is
  // the one a client can connect to.
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  s.mongo = std::make_shared<MongoStore>();
  // The accept thread and each connection's thread hold a share, so the Server lives as long as
  // one of them runs. It refers to s and the store without owning them; as the threads are
  // detached and not stopped, both must outlive them.
  std::shared_ptr<Server> srv(new Server{s, *s.mongo});
  std::thread([fd, srv] {
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // Out of descriptors or memory: wait instead of spinning.
        if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      int on = 1;
      // Sends small answers at once and does not hold them back to be joined with later data,
      // which would add a delay to each command.
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      // serve blocks while it waits for the next message, so each connection has its own thread.
      // serve closes the socket when it ends.
      std::thread([srv, c] { serve(*srv, c); }).detach();
    }
  }).detach();
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(sa.sin_port));
}

}  // namespace velqord_sim
