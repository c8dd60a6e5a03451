// Record family: usage. Its statements are methods of Store (store.h).
#pragma once

#include "store/base.h"

namespace velqor::store {

class UsageStore : public virtual StoreBase {
 public:
};

}  // namespace velqor::store
