// The typed errors of the database layer.
#include "core/db/exceptions.h"

#include <cxxabi.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <typeinfo>

#include "utils/log.h"

namespace quorvane::core::db {

namespace {

// Builds the database layer's typed errors and logs them. Each subtype constructor hands the base
// a fixed code, and details pass through helpers that make them a JSON object and add the
// statement or entity concerned. A table pairs the same codes with makers, and the lookup by code
// walks it to build an error without throwing it. The trace logger works on any caught
// std::exception, not just these types.
Details object_or_empty(Details details) {
  if (details.is_object() && !details.empty()) return details;
  return Details::object();
}

// The details are made an object first, because setting a key by name on a JSON array or string
// would throw. An added key replaces one of the same name from the caller. For example, details
// {"a":1} with query "SELECT 1" and no parameters give {"a":1,"query":"SELECT 1"}.
Details with_query(Details details, const std::optional<std::string>& query, const std::optional<Params>& params) {
  details = object_or_empty(std::move(details));
  if (query && !query->empty()) details["query"] = *query;
  if (params && !params->empty()) {
    // Kinds and sizes only: bound values may be secrets, bank data or workbook bytes.
    Details summary = Details::array();
    for (const auto& p : *params) summary.push_back(p.summary());
    details["params"] = std::move(summary);
  }
  return details;
}

// An id of 0 counts as no id. Entity "job" with id 7 adds both keys, while "job" with id 0 adds
// only "entity".
Details with_entity(Details details, const std::optional<std::string>& entity,
                    const std::optional<std::int64_t>& entity_id) {
  details = object_or_empty(std::move(details));
  if (entity && !entity->empty()) details["entity"] = *entity;
  if (entity_id && *entity_id != 0) details["entity_id"] = *entity_id;
  return details;
}

// Fits only types constructible from a message and details. QueryError and NotFoundError take
// optional arguments in between, so the table gives them their own lambdas.
template <class E>
ErrorMaker maker() {
  return [](std::string message, Details details) -> std::unique_ptr<DatabaseError> {
    return std::make_unique<E>(std::move(message), std::move(details));
  };
}

}  // namespace

// The runtime_error base is initialised before the members, so it copies the message while it is
// still whole; only then does message_ take the string over.
DatabaseError::DatabaseError(std::string message, std::optional<std::string> code, Details details)
    : std::runtime_error(message),
      message_(std::move(message)),
      code_(std::move(code)),
      details_(object_or_empty(std::move(details))) {}

ConnectionError::ConnectionError(std::string message, Details details)
    : DatabaseError(std::move(message), "CONNECTION_ERROR", std::move(details)) {}

QueryError::QueryError(std::string message, std::optional<std::string> query, std::optional<Params> params,
                       Details details)
    : DatabaseError(std::move(message), "QUERY_ERROR", with_query(std::move(details), query, params)) {}

TransactionError::TransactionError(std::string message, Details details)
    : DatabaseError(std::move(message), "TRANSACTION_ERROR", std::move(details)) {}

DataError::DataError(std::string message, Details details)
    : DatabaseError(std::move(message), "DATA_ERROR", std::move(details)) {}

IntegrityError::IntegrityError(std::string message, Details details)
    : DatabaseError(std::move(message), "INTEGRITY_ERROR", std::move(details)) {}

NotFoundError::NotFoundError(std::string message, std::optional<std::string> entity,
                             std::optional<std::int64_t> entity_id, Details details)
    : DatabaseError(std::move(message), "NOT_FOUND_ERROR", with_entity(std::move(details), entity, entity_id)) {}

CryptoError::CryptoError(std::string message, Details details)
    : DatabaseError(std::move(message), "CRYPTO_ERROR", std::move(details)) {}

AuthenticationError::AuthenticationError(std::string message, Details details)
    : DatabaseError(std::move(message), "AUTHENTICATION_ERROR", std::move(details)) {}

const std::vector<std::pair<std::string, ErrorMaker>>& ERROR_CODE_MAP() {
  // Allocated once and never freed, so the table can still be used while other static objects are
  // being destroyed at exit.
  static const auto* map = new std::vector<std::pair<std::string, ErrorMaker>>{
      {"CONNECTION_ERROR", maker<ConnectionError>()},
      {"QUERY_ERROR",
       [](std::string message, Details details) -> std::unique_ptr<DatabaseError> {
         return std::make_unique<QueryError>(std::move(message), std::nullopt, std::nullopt, std::move(details));
       }},
      {"TRANSACTION_ERROR", maker<TransactionError>()},
      {"DATA_ERROR", maker<DataError>()},
      {"INTEGRITY_ERROR", maker<IntegrityError>()},
      {"NOT_FOUND_ERROR",
       [](std::string message, Details details) -> std::unique_ptr<DatabaseError> {
         return std::make_unique<NotFoundError>(std::move(message), std::nullopt, std::nullopt, std::move(details));
       }},
      {"CRYPTO_ERROR", maker<CryptoError>()},
      {"AUTHENTICATION_ERROR", maker<AuthenticationError>()},
  };
  return *map;
}

std::unique_ptr<DatabaseError> get_exception_for_code(const std::string& code, std::string message, Details details) {
  // The codes are compared exactly, so "DATA_ERROR" gives a DataError but "data_error" falls
  // through to the plain base. The message is moved only on a match, which returns at once, so the
  // fallback still has it whole.
  for (const auto& [c, make] : ERROR_CODE_MAP())
    if (c == code) return make(std::move(message), std::move(details));
  return std::make_unique<DatabaseError>(std::move(message), std::nullopt, std::move(details));
}

namespace detail {

void log_trace(spdlog::logger& logger, std::string_view where, const std::exception& e) {
  int status = 0;
  const char* mangled = typeid(e).name();
  // Given null buffers, __cxa_demangle allocates the result with malloc. It is therefore copied
  // into a string first and then released with free, which accepts the null of a failed call; on
  // failure the mangled name is logged.
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string type = (status == 0 && demangled) ? demangled : mangled;
  std::free(demangled);
  logger.error("Trace (caught in {}): {}: {}", where, type, utils::log_text(e.what()));
}

}  // namespace detail

}  // namespace quorvane::core::db
