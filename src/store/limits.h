// Record family: limits. Its statements are methods of Store (store.h).
#pragma once

#include "store/base.h"

namespace velqor::store {

class LimitsStore : public virtual StoreBase {
 public:
};

}  // namespace velqor::store
