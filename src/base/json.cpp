/*
 * Looks a key up in two passes, so with {"ID":1,"id":2} "id" yields 2. The result points into obj.
 */
#include "base/json.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace velqor {

const nlohmann::json* jsonMember(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i)
    if (str::equalFold(i.key(), key)) return &*i;
  return nullptr;
}

}  // namespace velqor
