// Private to the store: the columns of a User read and their scanner, for
// statements of other families that read users in a join.
#pragma once

#include <pqxx/pqxx>
#include <string>
#include <string_view>

#include "store/users.h"

namespace velqor::store {

// The 25 columns of a User over the aliases u (users) and p (its package,
// LEFT JOINed).
std::string userColumns(std::string_view u, std::string_view p);
// The User whose columns start at index from of row.
User scanUser(const pqxx::row& row, pqxx::row::size_type from = 0);

}  // namespace velqor::store
