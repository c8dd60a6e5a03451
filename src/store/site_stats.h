// Record family: site_stats. Its statements are methods of Store (store.h).
#pragma once

#include "store/base.h"

namespace velqor::store {

class SiteStatsStore : public virtual StoreBase {
 public:
};

}  // namespace velqor::store
