// Record family: users. Its statements are methods of Store (store.h).
#pragma once

#include "store/base.h"

namespace velqor::store {

class UsersStore : public virtual StoreBase {
 public:
};

}  // namespace velqor::store
