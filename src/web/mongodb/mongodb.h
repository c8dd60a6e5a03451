// The MongoDB browser: the collections, documents and indexes of a MongoDB
// customer database, and its command box. Unlike every other database page
// it does not go through the agent: each request connects to the local
// MongoDB server itself, as the database's own user, and disconnects when it
// ends.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "mongodb/mongodb.h"

namespace velqor::web {

class Server;
class Routes;

void mongoRoutes(Routes& m);

// How the pages connect: given a context, the database's name, the user
// name and the password, an open Store. Unset, they dial the server's
// MongoDB address (Config::MongoAddr). Tests replace it.
using MongoDial = std::function<std::unique_ptr<mongodb::Store>(
    const Context& ctx, const std::string& database, const std::string& user, const std::string& password)>;
void setMongoDial(const Server& s, MongoDial dial);

}  // namespace velqor::web
