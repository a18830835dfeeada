/*
 * Checks the database exception types: the code and details each carries, how they relate by
 * inheritance, and how one is built and thrown from a code string. The details are JSON and what()
 * is the message alone, so context such as the statement has to be read from details(). Parameter
 * values are reduced to a type and length before they get there.
 */
#include "core/db/exceptions.h"

#include <gtest/gtest.h>

namespace quorvane::core::db {
namespace {

TEST(DatabaseErrors, EachTypeCarriesItsCodeAndOnlyTheMessageAsText) {
  struct Case {
    // Wrapped in a function because the thrown type differs per row, while the handler below
    // catches them all through the base class.
    std::function<void()> raise;
    const char* code;
  };
  const std::vector<Case> cases = {
      {[] { throw ConnectionError("m"); }, "CONNECTION_ERROR"},
      {[] { throw QueryError("m"); }, "QUERY_ERROR"},
      {[] { throw TransactionError("m"); }, "TRANSACTION_ERROR"},
      {[] { throw DataError("m"); }, "DATA_ERROR"},
      {[] { throw IntegrityError("m"); }, "INTEGRITY_ERROR"},
      {[] { throw NotFoundError("m"); }, "NOT_FOUND_ERROR"},
      {[] { throw CryptoError("m"); }, "CRYPTO_ERROR"},
      {[] { throw AuthenticationError("m"); }, "AUTHENTICATION_ERROR"},
  };
  for (const auto& c : cases) {
    try {
      c.raise();
      FAIL() << "no throw";
    } catch (const DatabaseError& e) {
      EXPECT_STREQ(e.what(), "m");
      EXPECT_EQ(e.message(), "m");
      EXPECT_EQ(e.code(), c.code);
      EXPECT_TRUE(e.details().is_object());
      EXPECT_TRUE(e.details().empty());
    }
  }
  DatabaseError bare("plain");
  // The base type has no code of its own, yet its details are still an empty object rather than
  // JSON null.
  EXPECT_EQ(bare.code(), std::nullopt);
  EXPECT_TRUE(bare.details().is_object());
  EXPECT_TRUE(DatabaseError("x", std::nullopt, Details::object()).details().empty());
}

TEST(DatabaseErrors, ConnectionErrorIsTheLayersOwnType) {
  // A platform-style handler for std::system_error must not catch it.
  EXPECT_THROW(
      {
        try {
          throw ConnectionError("Failed to get connection: x");
        } catch (const std::system_error&) {
          FAIL() << "caught as a system error";
        }
      },
      ConnectionError);
  static_assert(std::is_base_of_v<DatabaseError, ConnectionError>);
  // A handler for QueryError therefore does not catch a NotFoundError.
  static_assert(!std::is_base_of_v<QueryError, NotFoundError>);
}

TEST(DatabaseErrors, QueryErrorKeepsTheStatementAndOnlyASummaryOfTheParameters) {
  // One parameter of each kind: 7 becomes "int", the 18-character address "text(18)", the 140-byte
  // blob "blob(140)" and the missing value "null".
  QueryError with_params("Failed", std::string("INSERT INTO t VALUES (?, ?, ?, ?)"),
                         Params{7, "secret@example.com", Blob(140, 1), std::nullopt});
  EXPECT_STREQ(with_params.what(), "Failed");
  EXPECT_EQ(with_params.details()["query"], "INSERT INTO t VALUES (?, ?, ?, ?)");
  EXPECT_EQ(with_params.details()["params"], Details::parse(R"J(["int","text(18)","blob(140)","null"])J"));
  EXPECT_EQ(with_params.details().dump().find("secret"), std::string::npos);

  QueryError empty_params("Failed", std::string("SELECT 1"), Params{});
  // An empty parameter list adds no "params" entry, leaving "query" alone.
  EXPECT_EQ(empty_params.details().size(), 1u);
  EXPECT_TRUE(empty_params.details().contains("query"));

  // The statement argument wins over a "query" already in the supplied details, and unrelated
  // entries are kept.
  QueryError over("Failed", std::string("Q"), std::nullopt, Details{{"query", "old"}, {"other", 1}});
  EXPECT_EQ(over.details(), Details::parse(R"({"query":"Q","other":1})"));
  EXPECT_TRUE(QueryError("m", std::string("")).details().empty());
}

TEST(DatabaseErrors, NotFoundErrorAddsEntityAndNonZeroId) {
  NotFoundError full("Job with ID 4 not found", std::string("job"), 4);
  EXPECT_STREQ(full.what(), "Job with ID 4 not found");
  EXPECT_EQ(full.details().dump(), R"({"entity":"job","entity_id":4})");
  // An id of 0 is treated like no id, and an empty entity name is left out as well.
  EXPECT_EQ(NotFoundError("m", std::string("job"), 0).details().dump(), R"({"entity":"job"})");
  EXPECT_TRUE(NotFoundError("m", std::string(""), std::nullopt).details().empty());
}

TEST(DatabaseErrors, CodeMapAndMakerByCode) {
  const auto& map = ERROR_CODE_MAP();
  std::vector<std::string> codes;
  for (const auto& [code, make] : map) codes.push_back(code);
  // This is not alphabetical order, which would put AUTHENTICATION_ERROR first, so the map has to
  // keep its entries as declared.
  EXPECT_EQ(codes, (std::vector<std::string>{"CONNECTION_ERROR", "QUERY_ERROR", "TRANSACTION_ERROR", "DATA_ERROR",
                                             "INTEGRITY_ERROR", "NOT_FOUND_ERROR", "CRYPTO_ERROR",
                                             "AUTHENTICATION_ERROR"}));

  auto unknown = get_exception_for_code("NOPE", "text");
  // An unknown code is not an error in itself: the result is a plain DatabaseError that drops the
  // code and keeps the text.
  EXPECT_EQ(unknown->code(), std::nullopt);
  EXPECT_STREQ(unknown->what(), "text");
  EXPECT_THROW(unknown->raise(), DatabaseError);

  auto not_found = get_exception_for_code("NOT_FOUND_ERROR", "gone", Details{{"k", "v"}});
  EXPECT_EQ(not_found->code(), "NOT_FOUND_ERROR");
  EXPECT_EQ(not_found->details().dump(), R"({"k":"v"})");
  EXPECT_THROW(not_found->raise(), NotFoundError);

  for (const auto& [code, make] : map) {
    auto e = get_exception_for_code(code, "msg");
    EXPECT_EQ(e->code(), code);
    try {
      e->raise();
    } catch (const DatabaseError& thrown) {
      // typeid on a reference gives the type really thrown. Throwing a copy through the base class
      // would cut it down to DatabaseError and fail here.
      EXPECT_EQ(typeid(thrown), typeid(*e)) << code;
    }
  }
}

}  // namespace
}  // namespace quorvane::core::db
