// Record family: audit. Its statements are methods of Store (store.h).
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "store/base.h"
#include "store/users.h"

namespace velqor::store {

// One audit-log entry to write.
struct AuditEntry {
  std::string ActorID;      // the real person; "" is none
  std::string EffectiveID;  // whose account the action ran as; "" is none
  std::vector<std::string> Stack;
  std::string Action;  // area.verb
  std::string TargetType;
  std::string TargetID;
  std::string IP;  // stored only when it is an IPv4 or IPv6 address
  nlohmann::json Details = nlohmann::json::object();  // null is stored as {}
};

// The filter of the paged list; empty texts and Time{} add no condition.
struct AuditFilter {
  std::string Search{};
  std::string Category{};  // the action's part before the first '.'
  std::string User{};      // actor or effective user, by user name
  Time From{};           // at or after
  Time To{};             // before
};

// One entry as shown.
struct AuditRow {
  Time At{};
  std::string Actor;      // user name; "" when none or deleted
  std::string Effective;  // likewise
  std::string Action;
  std::string Target;   // target type, a blank, target id
  std::string Details;  // JSON text
  std::string IP;       // "" when none
};

class AuditStore : public virtual StoreBase {
 public:
  void AddAudit(const Context& ctx, const AuditEntry& e);
  // The viewer's entries (a customer those that ran as him, a reseller also
  // his customers'), newest first.
  Page<AuditRow> ListAuditPage(const Context& ctx, const User& viewer, const AuditFilter& f, int64_t limit,
                               int64_t offset);
  // The sorted distinct categories within the viewer's scope.
  std::vector<std::string> AuditCategories(const Context& ctx, const User& viewer);
  // The same selection as ListAuditPage, newest first and at most limit
  // entries, handed to each in batches of up to batch entries read one
  // statement at a time, so that neither the store nor the caller holds the
  // whole selection. Stops early when each returns false. Returns how many
  // entries were handed over; throws the failure of a batch (the batches
  // before it have been handed over).
  int64_t EachAudit(const Context& ctx, const User& viewer, const AuditFilter& f, int64_t limit, int64_t batch,
                    const std::function<bool(const std::vector<AuditRow>&)>& each);
  // The latest n entries within the viewer's scope.
  std::vector<AuditRow> ListAudit(const Context& ctx, const User& viewer, int64_t n);
};

}  // namespace velqor::store
