// The test seam of Database: steps a test can run inside its operations, and a copy of the
// signed-in password to compare. Only tests include this header.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/db/base.h"

namespace quorvane::core::db {

struct DatabaseTesting {
  // Runs in every sealed write (write_sealed and the vendor update) after the value is sealed
  // and before the write takes its place and the statement lock. Set it before the threads
  // that write start; an empty function removes it.
  static void set_before_sealed_write(Database& db, std::function<void()> step) {
    db.before_sealed_write_step_ = std::move(step);
  }
  // Runs in decrypt_data before it reads the encryption state, so a test can switch it between
  // a read of a sealed row and its opening. Set as above.
  static void set_before_open(Database& db, std::function<void()> step) { db.before_open_step_ = std::move(step); }
  // A copy of the signed-in password, for a test to compare.
  [[nodiscard]] static std::optional<std::string> password(const Database& db) {
    return db.with_password([](const std::string* p) { return p ? std::optional<std::string>(*p) : std::nullopt; });
  }
};

}  // namespace quorvane::core::db
