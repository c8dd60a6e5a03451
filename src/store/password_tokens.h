// Record family: password_tokens. Its statements are methods of Store (store.h).
#pragma once

#include "store/base.h"

namespace velqor::store {

class PasswordTokensStore : public virtual StoreBase {
 public:
};

}  // namespace velqor::store
