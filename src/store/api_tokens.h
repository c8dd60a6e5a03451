// Record family: api_tokens. Its statements are methods of Store (store.h).
#pragma once

#include "store/base.h"

namespace velqor::store {

class APITokensStore : public virtual StoreBase {
 public:
};

}  // namespace velqor::store
