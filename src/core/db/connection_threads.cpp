// The calling thread's connections, the idle-connection pool, the process-wide locks and
// the statement executors.
#include "core/db/connection.h"

#include <map>
#include <shared_mutex>

#include "core/db/connection_internal.h"
#include "utils/log.h"

namespace quorvane::core::db {

using namespace connection_detail;

namespace {

// ---- the calling thread's connections ----

// Owned by the thread: when the thread ends, its connections are closed.
struct ThreadConnections {
  std::vector<std::pair<std::string, std::shared_ptr<Connection>>> entries;  // in the order they were opened
  ~ThreadConnections() {
    for (auto& [path, conn] : entries) {
      try {
        conn->close();
      } catch (...) {
        // The thread is ending; nothing can report this.
      }
    }
  }
  std::shared_ptr<Connection>* find(const std::string& path) {
    for (auto& [p, conn] : entries)
      if (p == path) return &conn;
    return nullptr;
  }
};

thread_local std::unique_ptr<ThreadConnections> t_connections;  // created on the thread's first get_connection

// ---- pool ----

struct Pool {
  std::mutex mutex;                          // guards the two maps' shape
  std::map<std::string, std::vector<std::shared_ptr<Connection>>> idle;  // path -> idle connections
  std::map<std::string, std::unique_ptr<std::mutex>> locks;              // path -> guard of that list
};

Pool& pool() {
  static auto* p = new Pool();
  return *p;
}

std::mutex& pool_lock_for(const std::string& db_path) {
  auto& p = pool();
  std::lock_guard guard(p.mutex);
  auto& lock = p.locks[db_path];
  if (!lock) lock = std::make_unique<std::mutex>();
  p.idle[db_path];
  return *lock;
}

}  // namespace

namespace connection {

std::recursive_mutex& query_lock() {
  static auto* lock = new std::recursive_mutex();
  return *lock;
}

std::mutex& corrupt_db_lock() {
  static auto* lock = new std::mutex();
  return *lock;
}

Connection& configure_connection(Connection& conn) {
  (void)conn.execute("PRAGMA busy_timeout = 5000");
  (void)conn.execute("PRAGMA journal_mode = WAL");
  (void)conn.execute("PRAGMA synchronous = NORMAL");
  return conn;
}

std::shared_ptr<Connection> open_connection(const std::string& db_path) {
  // sqlite3 opens a private temporary database for "": never what a caller means.
  if (db_path.empty()) throw SqliteError(SQLITE_CANTOPEN, "unable to open database file");
  // Counted as holding the file once configured: a failed opening never holds it.
  std::shared_lock opening(opening_lock());
  auto conn = ConnectionAccess::open_uncounted(db_path);
  try {
    configure_connection(*conn);
  } catch (...) {
    conn->close();  // a failing close replaces the settings' error
    throw;
  }
  ConnectionAccess::count(*conn);
  return conn;
}

int open_count(const std::string& db_path) {
  auto key = file_key(db_path);
  if (!key) return 0;
  auto& files = open_files();
  std::lock_guard guard(files.mutex);
  auto it = files.counts.find(*key);
  return it == files.counts.end() ? 0 : it->second;
}

std::shared_ptr<Connection> get_connection(const std::string& db_path) {
  auto tid = current_thread_id();
  // Every statement passes here: form the line only when it is written.
  const bool debug = log().should_log(spdlog::level::debug);
  if (debug) log().debug("Getting connection in thread {} for {}", tid, utils::log_safe(db_path));
  if (!t_connections) t_connections = std::make_unique<ThreadConnections>();
  if (auto* found = t_connections->find(db_path)) return *found;
  if (debug) log().debug("Creating new connection in thread {} for {}", tid, utils::log_safe(db_path));
  make_parent_folder(db_path);
  auto conn = open_connection_with_recovery(db_path);
  t_connections->entries.emplace_back(db_path, conn);
  return conn;
}

void close_connection(const std::string& db_path) {
  log().debug("Closing connection in thread {} for {}", current_thread_id(), utils::log_safe(db_path));
  if (!t_connections) return;
  auto& entries = t_connections->entries;
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->first != db_path) continue;
    it->second->close();  // on failure the entry stays
    entries.erase(it);
    return;
  }
}

void close_all_connections() {
  log().debug("Closing all connections in thread {}", current_thread_id());
  if (!t_connections) return;
  for (auto& [path, conn] : t_connections->entries) {
    log().debug("Closing connection for {}", utils::log_safe(path));
    conn->close();  // on failure the map stays as it is
  }
  t_connections->entries.clear();
}

std::shared_ptr<Connection> get_pooled_connection(const std::string& db_path) {
  log().debug("Getting pooled connection in thread {} for {}", current_thread_id(), utils::log_safe(db_path));
  auto& lock = pool_lock_for(db_path);
  std::lock_guard guard(lock);
  auto& idle = [&]() -> std::vector<std::shared_ptr<Connection>>& {
    std::lock_guard shape(pool().mutex);
    return pool().idle[db_path];
  }();
  if (idle.empty()) {
    log().debug("Creating new pooled connection for {}", utils::log_safe(db_path));
    make_parent_folder(db_path);
    return open_connection_with_recovery(db_path);
  }
  log().debug("Reusing pooled connection for {}", utils::log_safe(db_path));
  auto conn = std::move(idle.back());
  idle.pop_back();
  return conn;
}

void return_connection_to_pool(const std::string& db_path, std::shared_ptr<Connection> conn) {
  log().debug("Returning connection to pool for {}", utils::log_safe(db_path));
  auto& lock = pool_lock_for(db_path);
  std::lock_guard guard(lock);
  std::lock_guard shape(pool().mutex);
  pool().idle[db_path].push_back(std::move(conn));
}

namespace {

// Runs `work` on the thread's connection under the statement lock and commits. A failure
// is rolled back outside the lock, logged as "Error executing <what>: ..." and rethrown.
template <class Work>
auto committed(const std::string& db_path, const char* what, Work&& work) {
  auto conn = get_connection(db_path);
  std::unique_lock lock(query_lock());
  try {
    auto result = work(*conn);
    conn->commit();
    return result;
  } catch (const std::exception& e) {
    lock.unlock();
    conn->rollback();
    log().error("Error executing {}: {}", what, utils::log_safe(e.what()));
    throw;
  }
}

}  // namespace

Cursor execute_query(const std::string& db_path, std::string_view query, const Params& params) {
  return committed(db_path, "query", [&](Connection& conn) { return conn.execute(query, params); });
}

bool execute_transaction(const std::string& db_path, const std::vector<Statement>& queries) {
  return committed(db_path, "transaction", [&](Connection& conn) {
    for (const auto& [query, params] : queries) (void)conn.execute(query, params);
    return true;
  });
}

namespace detail {
void log_operation_error(const char* what, const std::exception& e) {
  log().error("{}{}", what, utils::log_safe(e.what()));
}
}  // namespace detail

}  // namespace connection
}  // namespace quorvane::core::db
