// The import of one MySQL database of the source: see steps.h.
#include <algorithm>

#include "base/strings.h"
#include "client/ops/databases.h"
#include "dbengine/dbengine.h"
#include "secrets/secrets.h"
#include "web/core/saga.h"
#include "web/core/server.h"
#include "web/databases/databases.h"
#include "web/import/steps.h"

namespace velqor::web {

namespace {

bool acceptedPassword(const std::string& password) {
  try {
    dbengine::CheckPassword(password);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The network a source host of a database user stands for: one address, as
// a full-length network of its family. A host name, a MySQL wildcard ("%",
// "10.0.0.%") and whatever the remote-access rule refuses (loopback, ...)
// throws that rule's refusal.
std::string hostNetwork(const std::string& host) {
  const bool v6 = host.find(':') != std::string::npos;
  return dbengine::CheckRemoteCIDR(host + (v6 ? "/128" : "/32")).String();
}

// Whether the MySQL database of that name is a creation that was refused
// (or cut off) and is not taken back yet: the host does not have it, so its
// data cannot be loaded. A failed read counts as yes.
bool undoing(const Server& s, const Context& ctx, const std::string& name) {
  try {
    for (const auto& id : pendingCreations(s, ctx, "database")) {
      try {
        auto d = s.store().DatabaseByID(ctx, id);
        if (d.Engine == "mysql" && d.Name == name) return true;
      } catch (const std::exception& e) {
        if (!is(e, store::ErrNotFound)) throw;
      }
    }
    return false;
  } catch (const std::exception& e) {
    s.logger().warn("read the journal", {{"database", name}, {"err", e}});
    return true;
  }
}

}  // namespace

std::optional<da::Task> importDatabase(const Server& s, const Context& ctx, const std::vector<std::string>& engines,
                                       const store::User& owner, const da::Database& db) {
  auto& imp = importSession(s);
  const char* name = db.Name.c_str();
  if (std::find(engines.begin(), engines.end(), "mysql") == engines.end()) {
    imp.add(s.now(), "fail", "%s: MySQL is not installed here; install it under Database engines and run the import again.",
            name);
    return std::nullopt;
  }
  const std::string prefix = owner.Username + "_";
  if (!str::hasPrefix(db.Name, prefix) || db.Name.size() == prefix.size()) {
    imp.add(s.now(), "fail", "%s: the name does not start with %s_; it is left out.", name, owner.Username.c_str());
    return std::nullopt;
  }
  const da::DBUser* main = nullptr;
  for (const auto& u : db.Users)
    if (u.Name == db.Name) main = &u;

  std::vector<std::string> allowed;
  try {
    allowed = s.store().AllowedEngines(ctx, owner.ID);
  } catch (const std::exception& e) {
    s.logger().warn("read allowed engines", {{"user", owner.Username}, {"err", e}});
  }
  const bool sitePassword = acceptedPassword(db.Password);
  auto made = createDatabase(s, ctx,
                             {.Owner = owner,
                              .Engine = "mysql",
                              .Suffix = db.Name.substr(prefix.size()),
                              .Installed = engines,
                              .Allowed = allowed,
                              .Password = sitePassword ? db.Password : ""});
  std::string id;
  if (!made.Problem.empty()) {
    if (made.Problem.find("already exists") == std::string::npos) {
      imp.add(s.now(), "fail", "%s: %s", name, made.Problem.c_str());
      return std::nullopt;
    }
    if (undoing(s, ctx, db.Name)) {
      imp.add(s.now(), "fail",
              "%s: an earlier creation of it failed and is being taken back; run the import again in a few minutes.",
              name);
      return std::nullopt;
    }
    imp.add(s.now(), "info", "%s: exists already (an earlier run); its data is loaded again.", name);
  } else {
    id = made.ID;
    std::string how = "with a new password: change it in the site's settings";
    if (sitePassword) {
      how = "with the password its site uses";
    } else if (main) {
      try {
        client::DBUserHash(s.requireAgent(), ctx, {.Engine = "mysql", .User = db.Name, .Hash = main->Hash});
        // The row follows the server: the site's password when the source
        // gave one, else nothing the panel could show. An empty row is what
        // the reveal reads as "cannot be read", never as an empty password.
        std::string sealed;
        if (!db.Password.empty()) {
          try {
            sealed = sealDatabasePassword(s, id, db.Password);
          } catch (const std::exception& e) {
            s.logger().error("seal database password", {{"database", db.Name}, {"err", e}});
          }
        }
        try {
          s.store().SetDatabasePassword(ctx, id, sealed);
        } catch (const std::exception& e) {
          s.logger().error("store database password", {{"database", db.Name}, {"err", e}});
        }
        how = sealed.empty() ? "with its old password, which the panel does not know (reset it to see one)"
                             : "with the password its site uses";
      } catch (const std::exception& e) {
        imp.add(s.now(), "warn", "%s: the old password could not be set: %s", name, daemonMessage(e).c_str());
      }
    }
    imp.add(s.now(), "ok", "%s: database made %s.", name, how.c_str());
  }

  for (const auto& u : db.Users) {
    if (!id.empty()) {
      for (const auto& host : u.Hosts) {
        std::string why;
        try {
          s.store().AddRemoteAddress(ctx, id, hostNetwork(host));
        } catch (const std::exception& e) {
          if (!is(e, store::ErrExists)) why = e.what();
        }
        if (why.empty())
          imp.add(s.now(), "info",
                  "%s: remote access from %s kept (it works while remote MySQL access is on under Database engines).",
                  name, host.c_str());
        else
          imp.add(s.now(), "warn", "%s: remote access from %s could not be kept: %s", name, host.c_str(), why.c_str());
      }
    }
    if (u.Name != db.Name)
      imp.add(s.now(), "warn",
              "%s: its other user %s is not brought over; add a user to the database if a program needs it.", name,
              u.Name.c_str());
  }
  syncRemoteQuietly(s, ctx, "mysql");
  return da::Task{.Kind = "mysql", .User = owner.Username, .DB = db.Name, .Total = db.Bytes};
}

}  // namespace velqor::web
