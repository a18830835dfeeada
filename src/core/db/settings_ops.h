// The settings store: one row of `settings` per key, its value as text, plain or sealed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/db/db_ref.h"

namespace quorvane::core::db {

class Database;

class SettingsOperations {
 public:
  explicit SettingsOperations(Database& db) : db(db) {}

  // The value as text, or nullopt for a key that is not stored. A sealed value opens only
  // with encryption on; without it, or when it does not open, it reads as nullopt and the
  // row stays as it is. QueryError "Failed to get setting: ...".
  [[nodiscard]] std::optional<std::string> get_setting(const std::string& key);
  // Writes the key in one statement (insert or replace), plain or sealed; a sealed write
  // without encryption fails and stores nothing. True when a row was written.
  // QueryError "Failed to set setting: ..." (sealing: "...: Failed to encrypt setting: ...").
  bool set_setting(const std::string& key, const std::optional<std::string>& value, bool encrypted = false);
  // A number is stored as its decimal text.
  bool set_setting(const std::string& key, std::int64_t value, bool encrypted = false);
  // True when a row was removed. QueryError "Failed to delete setting: ...".
  bool delete_setting(const std::string& key);

  // Read-modify-write of one plain value (a counter) with no lost update, also against
  // another process on the same file: one write transaction (BEGIN IMMEDIATE) under the
  // statement lock, from the read to the write. `change` gets the current value (as
  // get_setting reads it) and returns the new one, or nullopt to write nothing. It must be
  // quick and must not wait on another thread. Returns whether a row was written. Throws
  // QueryError "Failed to set setting: ..."; nothing is written then.
  bool modify_setting(const std::string& key,
                      const std::function<std::optional<std::string>(const std::optional<std::string>&)>& change);

  DbRef db;  // borrowed; re-pointed when the store moves to a rebuilt Database
};

}  // namespace quorvane::core::db
