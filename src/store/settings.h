// Record family: settings. Its statements are methods of Store (store.h).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "store/base.h"

namespace velqor::store {

// The channel on which every write of the settings table is announced.
inline constexpr const char* kSettingsChannel = "velqor_settings";

class SettingsStore : public virtual StoreBase {
 public:
  // The stored text of key; nullopt when the key was never written (each
  // owner of a key falls back to its own default). Answered from memory
  // while a listener on its own connection follows the writes of every
  // panel process on the database (LISTEN on kSettingsChannel), from the
  // database while it is not (at start, after its connection broke).
  std::optional<std::string> Setting(const Context& ctx, const std::string& key);
  // Inserts or replaces the value (stored as a JSON string); last writer wins.
  // Announced on kSettingsChannel with the key; seen at once by this store.
  void SetSetting(const Context& ctx, const std::string& key, const std::string& value);
  // Whether Setting is being answered from memory right now.
  bool SettingsCached() const;

 protected:
  SettingsStore();
  ~SettingsStore();  // stops the listener

 private:
  struct Cache;
  std::unique_ptr<Cache> cache_;
};

}  // namespace velqor::store
