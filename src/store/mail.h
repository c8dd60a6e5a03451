// Record family: mail. Its statements are methods of Store (store.h).
#pragma once

#include "store/base.h"

namespace velqor::store {

class MailStore : public virtual StoreBase {
 public:
};

}  // namespace velqor::store
