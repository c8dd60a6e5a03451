// Record family: settings. Its statements are methods of Store (store.h).
#pragma once

#include <optional>
#include <string>

#include "store/base.h"

namespace velqor::store {

class SettingsStore : public virtual StoreBase {
 public:
  // The stored text of key; nullopt when the key was never written (each
  // owner of a key falls back to its own default).
  std::optional<std::string> Setting(const Context& ctx, const std::string& key);
  // Inserts or replaces the value (stored as a JSON string); last writer wins.
  void SetSetting(const Context& ctx, const std::string& key, const std::string& value);
};

}  // namespace velqor::store
