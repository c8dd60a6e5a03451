// Reading JSON as the agent writes it.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace velqor {

// The member of obj named key as the agent's replies are read: by its exact
// name first, then by a name equal to it ignoring ASCII case (the first one
// met when several are). nullptr when obj is not an object or lacks it.
const nlohmann::json* jsonMember(const nlohmann::json& obj, std::string_view key);

}  // namespace velqor
