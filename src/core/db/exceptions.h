// The typed errors of the database layer: one base with a message, a code and details,
// eight subtypes with fixed codes, the code table and a maker by code.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db/value.h"

namespace spdlog {
class logger;
}

namespace quorvane::core::db {

using Details = nlohmann::ordered_json;

// Base of every database error. what() is exactly the message, never the code or the
// details, so each layer's "Failed to ...: " prefix nests in front of the cause.
class DatabaseError : public std::runtime_error {
 public:
  explicit DatabaseError(std::string message, std::optional<std::string> code = std::nullopt,
                         Details details = nullptr);

  [[nodiscard]] const std::string& message() const { return message_; }
  [[nodiscard]] const std::optional<std::string>& code() const { return code_; }
  // Always a JSON object (empty when none or an empty one was given).
  [[nodiscard]] const Details& details() const { return details_; }

  // Throws a copy of this error as its own most-derived type.
  [[noreturn]] virtual void raise() const { throw *this; }

 private:
  std::string message_;              // as given
  std::optional<std::string> code_;  // the subtype's fixed code; nullopt for a bare DatabaseError
  Details details_;                  // an object, never null
};

// The database layer's own connection error; unrelated to any network error type.
class ConnectionError : public DatabaseError {
 public:
  explicit ConnectionError(std::string message, Details details = nullptr);
  [[noreturn]] void raise() const override { throw *this; }
};

// A failed statement. Details gain "query" (the statement, when not empty) and "params"
// (when not empty) — the parameters only as a summary of kinds and sizes, never values.
class QueryError : public DatabaseError {
 public:
  explicit QueryError(std::string message, std::optional<std::string> query = std::nullopt,
                      std::optional<Params> params = std::nullopt, Details details = nullptr);
  [[noreturn]] void raise() const override { throw *this; }
};

class TransactionError : public DatabaseError {
 public:
  explicit TransactionError(std::string message, Details details = nullptr);
  [[noreturn]] void raise() const override { throw *this; }
};

class DataError : public DatabaseError {
 public:
  explicit DataError(std::string message, Details details = nullptr);
  [[noreturn]] void raise() const override { throw *this; }
};

class IntegrityError : public DatabaseError {
 public:
  explicit IntegrityError(std::string message, Details details = nullptr);
  [[noreturn]] void raise() const override { throw *this; }
};

// Details gain "entity" (when not empty) and "entity_id" (when not zero).
class NotFoundError : public DatabaseError {
 public:
  explicit NotFoundError(std::string message, std::optional<std::string> entity = std::nullopt,
                         std::optional<std::int64_t> entity_id = std::nullopt, Details details = nullptr);
  [[noreturn]] void raise() const override { throw *this; }
};

class CryptoError : public DatabaseError {
 public:
  explicit CryptoError(std::string message, Details details = nullptr);
  [[noreturn]] void raise() const override { throw *this; }
};

// The text of a CryptoError raised for sealing or opening while encryption is off.
inline constexpr const char* kCryptoNotSet = "Crypto instance not set. Call set_crypto() first.";

class AuthenticationError : public DatabaseError {
 public:
  explicit AuthenticationError(std::string message, Details details = nullptr);
  [[noreturn]] void raise() const override { throw *this; }
};

// Builds an error of one type from a message and details.
using ErrorMaker = std::function<std::unique_ptr<DatabaseError>(std::string message, Details details)>;

// Code -> type, eight entries in this order: CONNECTION_ERROR, QUERY_ERROR, TRANSACTION_ERROR,
// DATA_ERROR, INTEGRITY_ERROR, NOT_FOUND_ERROR, CRYPTO_ERROR, AUTHENTICATION_ERROR.
const std::vector<std::pair<std::string, ErrorMaker>>& ERROR_CODE_MAP();

// A new (not thrown) error of the code's type built from message and details alone; an
// unknown code gives a DatabaseError with no code. Throw it with `->raise()`.
[[nodiscard]] std::unique_ptr<DatabaseError> get_exception_for_code(const std::string& code, std::string message,
                                                                    Details details = nullptr);

namespace detail {
// The second ERROR record after a caught error: where it was caught, its type and text.
void log_trace(spdlog::logger& logger, std::string_view where, const std::exception& e);
}  // namespace detail

}  // namespace quorvane::core::db
