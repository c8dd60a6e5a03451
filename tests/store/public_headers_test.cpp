// The store's public headers keep the database driver to themselves: a
// caller that includes store/store.h (all of src/web) never parses libpqxx.
// This file includes nothing else before the check, so the check is exact.
#include "store/store.h"

#if defined(PQXX_H_TRANSACTION_BASE) || defined(PQXX_H_CONNECTION_BASE) || defined(PQXX_H_RESULT)
#error "store/store.h pulls in libpqxx"
#endif

#include <gtest/gtest.h>

namespace {

// The store's entry points are usable from here without the driver.
TEST(StoreHeaders, UsableWithoutTheDriver) {
  using Connect = std::shared_ptr<velqor::pg::Pool> (*)(const velqor::Context&, const std::string&, size_t);
  Connect c = &velqor::store::Connect;
  EXPECT_NE(c, nullptr);
  static_assert(std::is_constructible_v<velqor::store::Store, std::shared_ptr<velqor::pg::Pool>>);
}

}  // namespace
