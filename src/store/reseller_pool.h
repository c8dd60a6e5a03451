// Record family: reseller_pool. Its statements are methods of Store (store.h).
#pragma once

#include "store/base.h"

namespace velqor::store {

class ResellerPoolStore : public virtual StoreBase {
 public:
};

}  // namespace velqor::store
