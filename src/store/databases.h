// Record family: databases. Its statements are methods of Store (store.h).
#pragma once

#include "store/base.h"

namespace velqor::store {

class DatabasesStore : public virtual StoreBase {
 public:
};

}  // namespace velqor::store
