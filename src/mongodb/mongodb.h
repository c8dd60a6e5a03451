// The panel's own small client for one customer database on the local
// MongoDB server (libmongoc underneath). Documents cross this boundary as
// text: the pages hand in Extended JSON and get back indented JSON, a
// one-line preview and the document's id as text (extjson.h holds the
// codec).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"

struct _mongoc_client_t;
struct _mongoc_database_t;

namespace velqor::mongodb {

// Every refusal of the package itself: "invalid input: " and the message.
extern const Sentinel ErrInvalidInput;

struct Doc {
  std::string ID;    // the _id as canonical Extended JSON; "null" without one; "" when it cannot be written
  std::string JSON;  // the whole document, relaxed and indented (show)
  std::string Line;  // relaxed, one line, at most 160 characters and "…"
};

struct Collection {
  std::string Name;
  std::string Type;  // "collection", "view" or what the server reports
  int64_t Count = 0;
  int64_t Size = 0;
  int Indexes = 0;
};

struct Index {
  std::string Name;
  std::string Keys;  // { "email": 1 }
  bool Unique = false;
};

// What the pages use; Conn is the one implementation (tests may give others).
class Store {
 public:
  virtual ~Store() = default;
  virtual void Close(const Context& ctx) = 0;
  virtual std::vector<Collection> Collections(const Context& ctx) = 0;
  virtual std::string Command(const Context& ctx, const std::string& command) = 0;
  virtual void CreateCollection(const Context& ctx, const std::string& name) = 0;
  virtual std::string CreateIndex(const Context& ctx, const std::string& coll, const std::string& keys,
                                  bool unique) = 0;
  virtual void Delete(const Context& ctx, const std::string& coll, const std::string& id) = 0;
  virtual void DropCollection(const Context& ctx, const std::string& name) = 0;
  virtual void DropIndex(const Context& ctx, const std::string& coll, const std::string& name) = 0;
  // The documents of one page and the number matching the filter. A cursor
  // that fails after some documents were read gives them in docs and throws
  // the failure as FindError.
  struct Found {
    std::vector<Doc> Docs;
    int64_t Total = 0;
  };
  virtual Found Find(const Context& ctx, const std::string& coll, const std::string& filter,
                     const std::string& sort, int64_t skip, int64_t limit) = 0;
  virtual Doc Get(const Context& ctx, const std::string& coll, const std::string& id) = 0;
  virtual std::vector<Index> Indexes(const Context& ctx, const std::string& coll) = 0;
  virtual std::string Insert(const Context& ctx, const std::string& coll, const std::string& document) = 0;
  virtual void Replace(const Context& ctx, const std::string& coll, const std::string& id,
                       const std::string& document) = 0;
};

// A failure of Find that still brings what was read before it.
class FindError : public Error {
 public:
  FindError(const std::string& msg, Store::Found partial) : Error(msg), Partial(std::move(partial)) {}
  Store::Found Partial;
};

// One connection to one database, as its own user.
class Conn : public Store {
 public:
  ~Conn() override;
  void Close(const Context& ctx) override;
  std::vector<Collection> Collections(const Context& ctx) override;
  std::string Command(const Context& ctx, const std::string& command) override;
  void CreateCollection(const Context& ctx, const std::string& name) override;
  std::string CreateIndex(const Context& ctx, const std::string& coll, const std::string& keys, bool unique) override;
  void Delete(const Context& ctx, const std::string& coll, const std::string& id) override;
  void DropCollection(const Context& ctx, const std::string& name) override;
  void DropIndex(const Context& ctx, const std::string& coll, const std::string& name) override;
  Found Find(const Context& ctx, const std::string& coll, const std::string& filter, const std::string& sort,
             int64_t skip, int64_t limit) override;
  Doc Get(const Context& ctx, const std::string& coll, const std::string& id) override;
  std::vector<Index> Indexes(const Context& ctx, const std::string& coll) override;
  std::string Insert(const Context& ctx, const std::string& coll, const std::string& document) override;
  void Replace(const Context& ctx, const std::string& coll, const std::string& id,
               const std::string& document) override;

 private:
  friend std::unique_ptr<Conn> Dial(const Context&, const std::string&, const std::string&, const std::string&,
                                    const std::string&);
  Conn() = default;
  _mongoc_client_t* client = nullptr;
  _mongoc_database_t* db = nullptr;
};

// Connects to the server at address ("127.0.0.1:27017") as user with
// password, authenticating against the database itself, and pings it. The
// credentials go through the client's own options, never into the
// connection string. Throws the client's error when the server cannot be
// reached or refuses the user.
std::unique_ptr<Conn> Dial(const Context& ctx, const std::string& address, const std::string& database,
                           const std::string& user, const std::string& password);

// Text with every byte that is not part of valid UTF-8 replaced by U+FFFD
// (what reaches a page: the server's messages may quote broken bytes).
std::string validText(std::string_view s);

// The name rules: a new collection's name, and a name of existing data.
bool validNewCollection(const std::string& name);
bool validCollection(const std::string& name);

}  // namespace velqor::mongodb
