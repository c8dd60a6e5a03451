// Record family: sites. Its statements are methods of Store (store.h).
#pragma once

#include "store/base.h"

namespace velqor::store {

class SitesStore : public virtual StoreBase {
 public:
};

}  // namespace velqor::store
