// The panel of the database tests: packages that hold every engine, and
// databases made the way the form makes them.
#pragma once

#include "web/databases/databases.h"
#include "web/panel.h"

namespace paneltest {

struct DBPanel : Panel {
  // Every package holds the three engines: 50 PostgreSQL and 50 MySQL
  // databases and 5 MongoDB ones. The fixture calls it once its users (and
  // so their packages) are made.
  void allowEngines() {
    exec("UPDATE packages SET db_engines = '{postgresql,mysql,mongodb}', max_postgresql_dbs = 50, max_mysql_dbs = 50, "
         "max_mongodb_dbs = 5");
  }
  // A database of owner made on the panel of start(), every engine
  // installed; its id.
  std::string db(const std::string& owner, const std::string& engine, const std::string& suffix) {
    auto res = web::createDatabase(*s, ctx,
                                   {.Owner = st->UserByID(ctx, owner), .Engine = engine, .Suffix = suffix,
                                    .Installed = {"postgresql", "mysql", "mongodb"},
                                    .Allowed = {"postgresql", "mysql", "mongodb"}, .Password = ""});
    EXPECT_EQ(res.Problem, "") << suffix;
    return res.ID;
  }
};

}  // namespace paneltest
