// Record family: database_users. Its statements are methods of Store (store.h).
#pragma once

#include "store/base.h"

namespace velqor::store {

class DatabaseUsersStore : public virtual StoreBase {
 public:
};

}  // namespace velqor::store
