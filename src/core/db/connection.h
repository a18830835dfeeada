// The one place where SQLite connections are opened: one connection per thread and path,
// the connection settings, the process-wide statement lock, the quarantine of damaged
// files, the statement executors and consistent file copies.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/db/value.h"

namespace quorvane::core::db {

// An error reported by the SQLite engine (or by the binding, e.g. a wrong number of
// parameters). Its text is the engine's own message, passed on unchanged.
class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  // The extended result code (SQLITE_CONSTRAINT_UNIQUE, SQLITE_BUSY, ...).
  [[nodiscard]] int code() const { return code_; }
  [[nodiscard]] int primary_code() const { return code_ & 0xff; }
  // The engine's "operational" class: busy or locked file, I/O, disk full, cannot open,
  // or a statement refused in the connection's current state.
  [[nodiscard]] bool operational() const;

 private:
  int code_;  // extended SQLite result code
};

// One open SQLite connection (RAII over sqlite3*). Usable from any thread (the engine
// serialises calls on it). Transactions follow the classic access-layer rule: an INSERT,
// UPDATE, DELETE or REPLACE opens a deferred transaction when none is open, and it stays
// open until commit() or rollback(). After close() the object stays valid; every further
// statement fails and closing again does nothing.
class Connection {
 public:
  // Opens (creating the file when missing) without any settings; throws SqliteError.
  static std::shared_ptr<Connection> open(const std::string& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement to its end and returns its rows. Binds `params` only when not
  // empty; a placeholder count that differs from the parameters throws SqliteError.
  Cursor execute(std::string_view sql, const Params& params = {});
  // Runs a text of several statements in order, with no transaction added around them.
  void executescript(std::string_view sql);
  // Both do nothing when no transaction is open.
  void commit();
  void rollback();
  void close();

  [[nodiscard]] bool closed() const;
  [[nodiscard]] bool in_transaction() const;
  [[nodiscard]] const std::string& path() const { return path_; }
  // The raw handle, for the backup API; null once closed.
  [[nodiscard]] sqlite3* handle() const;

 private:
  Connection(std::string path, sqlite3* db);
  void check_open() const;

  std::string path_;            // the path text it was opened on
  mutable std::mutex mutex_;    // guards db_ against a close racing a statement
  sqlite3* db_ = nullptr;       // owned; null once closed
  std::uint64_t file_key_[2]{}; // device and inode of the file while counted as open (see open_count)
  bool counted_ = false;        // whether this connection is in the process-wide open count
  friend struct ConnectionAccess;
};

// The calling thread's numeric identifier, as written in log lines.
std::uint64_t current_thread_id();

namespace connection {

// The corruption signatures, lower case, in this order.
inline constexpr std::array<std::string_view, 4> CORRUPTION_SIGNATURES = {
    "database disk image is malformed", "file is not a database", "database schema is malformed",
    "sqlite_corrupt"};

// The process-wide re-entrant statement lock (never destroyed). Held around each
// statement and its commit; a store may hold it across a read-then-write pair.
std::recursive_mutex& query_lock();
// The process-wide quarantine lock (never destroyed).
std::mutex& corrupt_db_lock();

// "PRAGMA busy_timeout = 5000", "PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL",
// in this order; results unread, errors passed on.
Connection& configure_connection(Connection& conn);

// The calling thread's connection for `db_path` (the text exactly as given), opened with
// the settings (and recovery) on first use; creates missing parent folders. The thread's
// connections are closed when the thread ends.
std::shared_ptr<Connection> get_connection(const std::string& db_path);
void close_connection(const std::string& db_path);
void close_all_connections();

// A new configured connection (not entered in any thread's map).
std::shared_ptr<Connection> open_connection(const std::string& db_path);
bool looks_like_corruption(const std::exception& exc);
// Moves a damaged file and its "-wal"/"-shm" files aside; the quarantine path, or nullopt
// when nothing was moved (no file, still held open by this process, or a failed rename).
std::optional<std::string> quarantine_corrupt_db(const std::string& db_path, const std::exception& exc);
std::shared_ptr<Connection> open_connection_with_recovery(const std::string& db_path);

// Open connections of this process to the file at `db_path` (by device and inode).
int open_count(const std::string& db_path);

// The idle-connection pool (last in, first out); nothing in the product uses it.
std::shared_ptr<Connection> get_pooled_connection(const std::string& db_path);
void return_connection_to_pool(const std::string& db_path, std::shared_ptr<Connection> conn);

// One statement on the thread's connection under the statement lock, committed (reads
// too) before the lock is released; on failure rolled back and the engine's error passed on.
Cursor execute_query(const std::string& db_path, std::string_view query, const Params& params = {});
// The statements in order under one hold of the lock and one commit; all or nothing.
bool execute_transaction(const std::string& db_path, const std::vector<Statement>& queries);

// A consistent copy of the database at `db_path` into the file `target` (replaced when
// present) through the online-backup API, under the statement lock, so committed data
// still in the write-ahead log is included. Written to a temporary file beside `target`
// and renamed into place; nothing partial is left behind on failure. The copy is 0600
// whatever the source's mode: it holds the wrapped keys and the password digest. Throws
// SqliteError or std::system_error.
void copy_database(const std::string& db_path, const std::string& target);

// The local time as "%Y%m%d_%H%M%S", as quarantine and backup names carry it.
std::string local_timestamp();
// "<stem>_backup_<local_timestamp()><extension>" of the database file at `db_path`: the
// name a backup's copy takes (the migration's beside the database, the page's in the
// folder it names).
std::string backup_file_name(const std::string& db_path);

namespace detail {
void log_operation_error(const char* what, const std::exception& e);
}

// with_connection(f)(db_path, args...) calls f(Connection&, args...) with the thread's
// connection; no lock, no commit. A throw of f is logged and passed on.
template <class F>
auto with_connection(F func) {
  return [func = std::move(func)](const std::string& db_path, auto&&... args) -> decltype(auto) {
    auto conn = get_connection(db_path);
    try {
      return func(*conn, std::forward<decltype(args)>(args)...);
    } catch (const std::exception& e) {
      detail::log_operation_error("Error in database operation: ", e);
      throw;
    }
  };
}

// with_transaction(f)(db_path, args...) calls f(Connection&, args...) under the statement
// lock and commits; on a throw releases the lock, rolls back, logs and passes it on.
template <class F>
auto with_transaction(F func) {
  return [func = std::move(func)](const std::string& db_path, auto&&... args) {
    auto conn = get_connection(db_path);
    std::unique_lock lock(query_lock());
    try {
      if constexpr (std::is_void_v<decltype(func(*conn, std::forward<decltype(args)>(args)...))>) {
        func(*conn, std::forward<decltype(args)>(args)...);
        conn->commit();
        return;
      } else {
        auto result = func(*conn, std::forward<decltype(args)>(args)...);
        conn->commit();
        return result;
      }
    } catch (const std::exception& e) {
      lock.unlock();
      conn->rollback();
      detail::log_operation_error("Error in database transaction: ", e);
      throw;
    }
  };
}

}  // namespace connection
}  // namespace quorvane::core::db
