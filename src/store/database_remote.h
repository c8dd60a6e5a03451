// Record family: database_remote. Its statements are methods of Store (store.h).
#pragma once

#include "store/base.h"

namespace velqor::store {

class DatabaseRemoteStore : public virtual StoreBase {
 public:
};

}  // namespace velqor::store
