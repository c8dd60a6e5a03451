// Record family: panel_domains. Its statements are methods of Store (store.h).
#pragma once

#include "store/base.h"

namespace velqor::store {

class PanelDomainsStore : public virtual StoreBase {
 public:
};

}  // namespace velqor::store
