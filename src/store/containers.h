// Record family: containers of the accounts. Host ports come from the port
// allocation of the apps family. Its statements are methods of Store
// (store.h).
#pragma once

#include <string>
#include <vector>

#include "store/base.h"
#include "store/limits.h"

namespace velqor::store {

// A directory of the owner's home mounted into a container.
struct ContainerVolume {
  std::string Source;  // JSON key "source"
  std::string Target;  // JSON key "target"
};

struct Container {
  std::string ID;
  std::string UserID;
  std::string Owner;        // read only
  std::string OwnerParent;  // read only
  std::string Name;         // never changed after creation
  std::string Image;
  int64_t HostPort = 0;       // 0: nothing published (both ports stored as NULL)
  int64_t ContainerPort = 0;  // 0 when none
  std::vector<ContainerVolume> Volumes;
  std::vector<std::string> Command;
  std::string Restart;  // unless-stopped, always, on-failure or no
  int64_t CPUPct = 0;
  int64_t MemoryMB = 0;
  Time CreatedAt;
};

class ContainersStore : public virtual StoreBase {
 public:
  // The containers in the viewer's scope, by owner name and container name.
  std::vector<Container> ListContainers(const Context& ctx, const User& viewer);
  Container ContainerByID(const Context& ctx, const std::string& id);
  Container ContainerByName(const Context& ctx, const std::string& ownerID, const std::string& name);
  // Inserts the container within the owner's package; returns its id. The
  // journal's entry, when given, is written in the same transaction.
  std::string AddContainer(const Context& ctx, const Container& c, JournalStart* journal = nullptr);
  // AddContainer with a host port from the owner's block (see
  // AllocateAppPort) taken in the same transaction; c.HostPort and c.ID are set.
  void AddContainerOnFreePort(const Context& ctx, Container& c, int64_t from, int64_t to, JournalStart* journal = nullptr);
  // Rewrites image, ports, volumes, command, restart policy, CPU and memory.
  void UpdateContainer(const Context& ctx, const Container& c);
  void DeleteContainer(const Context& ctx, const std::string& id);
  // The environment travels sealed; the store never sees it in the clear.
  // An empty value is stored as none (NULL).
  void SetContainerEnv(const Context& ctx, const std::string& id, const std::string& sealed);
  std::string ContainerEnv(const Context& ctx, const std::string& id);
};

}  // namespace velqor::store
