// Record family: runtime apps and the blocks of local ports that each
// account's apps and containers listen on. Its statements are methods of
// Store (store.h).
#pragma once

#include <string>
#include <vector>

#include "store/base.h"
#include "store/limits.h"

namespace velqor::store {

struct App {
  std::string ID;
  std::string UserID;
  std::string Owner;        // read only
  std::string OwnerParent;  // read only; empty when the owner has no reseller
  std::string Name;
  std::string Runtime;  // node, nextjs, dotnet or custom
  std::string Workdir;
  std::vector<std::string> Args;  // the command and its arguments
  int64_t Port = 0;               // 0: none
  int64_t MemoryMB = 0;
  int64_t CPUPct = 0;
  Time CreatedAt;
};

// No free local port is left for the owner.
extern const Sentinel ErrNoPort;

class AppsStore : public virtual StoreBase {
 public:
  // The apps in the viewer's scope, by owner name and app name.
  std::vector<App> ListApps(const Context& ctx, const User& viewer);
  // How many apps ListApps gives, in one count.
  int64_t CountApps(const Context& ctx, const User& viewer);
  App AppByID(const Context& ctx, const std::string& id);
  App AppByName(const Context& ctx, const std::string& ownerID, const std::string& name);
  // Inserts the app within the owner's package; returns its id.
  std::string AddApp(const Context& ctx, const App& a);
  void DeleteApp(const Context& ctx, const std::string& id);
  // The environment travels sealed; the store never sees it in the clear.
  // An empty value is stored as none (NULL).
  void SetAppEnv(const Context& ctx, const std::string& id, const std::string& sealed);
  std::string AppEnv(const Context& ctx, const std::string& id);
  // A free local port from the owner's block within [from, to], making or
  // moving the block when it is missing, too small for the package, or full.
  // The port is not reserved: the unique port indexes settle two inserts.
  // ErrNoPort when no block is left.
  int64_t AllocateAppPort(const Context& ctx, const std::string& ownerID, int64_t from, int64_t to);
  // AddApp on the port AllocateAppPort would give, taken in the same
  // transaction (and so one creation at a time), so that apps made at once
  // never pick the same port; a.Port and a.ID are set. The journal's entry,
  // when given, is written in the same transaction.
  void AddAppOnFreePort(const Context& ctx, App& a, int64_t from, int64_t to, JournalStart* journal = nullptr);
};

}  // namespace velqor::store
