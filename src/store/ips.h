// Record family: ips. Its statements are methods of Store (store.h).
#pragma once

#include "store/base.h"

namespace velqor::store {

class IPsStore : public virtual StoreBase {
 public:
};

}  // namespace velqor::store
