// The data store: the only code that speaks SQL. Store is the one object
// over the connection pool; its methods come from the record families, one
// header and source file each.
#pragma once

#include "store/users.h"
#include "store/packages.h"
#include "store/audit.h"
#include "store/usage.h"
#include "store/limits.h"
#include "store/reseller_pool.h"
#include "store/settings.h"
#include "store/panel_domains.h"
#include "store/traffic.h"
#include "store/site_stats.h"
#include "store/sites.h"
#include "store/apps.h"
#include "store/containers.h"
#include "store/databases.h"
#include "store/database_users.h"
#include "store/mail.h"
#include "store/ftp.h"
#include "store/ips.h"
#include "store/database_remote.h"
#include "store/metrics.h"
#include "store/sessions.h"
#include "store/api_tokens.h"
#include "store/two_factor.h"
#include "store/password_tokens.h"
#include "store/journal.h"

namespace velqor::store {

// SitesStore and TrafficStore inherit StoreBase virtually, so inside Store they share one
// StoreBase object and one pool. A new family has to do the same: plain inheritance would add a
// second StoreBase, and the names inherited from it would become ambiguous here.
class Store final :
                    public UsersStore,
                    public PackagesStore,
                    public AuditStore,
                    public UsageStore,
                    public LimitsStore,
                    public ResellerPoolStore,
                    public SettingsStore,
                    public PanelDomainsStore,
                    public TrafficStore,
                    public SiteStatsStore,
                    public SitesStore,
                    public AppsStore,
                    public ContainersStore,
                    public DatabasesStore,
                    public DatabaseUsersStore,
                    public MailStore,
                    public FTPStore,
                    public IPsStore,
                    public DatabaseRemoteStore,
                    public MetricsStore,
                    public SessionsStore,
                    public APITokensStore,
                    public TwoFactorStore,
                    public PasswordTokensStore,
                    public JournalStore {
 public:
  // The pool is held by shared pointer, so it lives at least as long as this Store, whatever the
  // caller does with his own pointer.
  explicit Store(std::shared_ptr<pg::Pool> pool) {
    // pool_ is inherited, so it cannot stand in an initializer list here. The family constructors
    // have already run at this point and must not use the pool.
    pool_ = std::move(pool);
    // Stays behind the assignment, so that whatever it does with the pool finds pool_ set.
    watchSignedIn();
  }
};

// Wraps the pool that Connect returned.
inline std::shared_ptr<Store> New(std::shared_ptr<pg::Pool> pool) { return std::make_shared<Store>(std::move(pool)); }

}  // namespace velqor::store
