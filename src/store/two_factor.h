// Record family: two_factor. Its statements are methods of Store (store.h).
#pragma once

#include "store/base.h"

namespace velqor::store {

class TwoFactorStore : public virtual StoreBase {
 public:
};

}  // namespace velqor::store
