// Record family: sessions. Its statements are methods of Store (store.h).
#pragma once

#include "store/base.h"

namespace velqor::store {

class SessionsStore : public virtual StoreBase {
 public:
};

}  // namespace velqor::store
