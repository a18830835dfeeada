// Per-thread SQLite connections with their settings, the statement and quarantine locks,
// recovery from damaged files, the statement executors and consistent copies.
#include "core/db/connection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <map>
#include <shared_mutex>
#include <thread>

#include "utils/log.h"

namespace quorvane::core::db {

namespace fs = std::filesystem;

namespace {

spdlog::logger& log() {
  static auto* logger = new std::shared_ptr<spdlog::logger>(utils::get_logger("core.db.connection"));
  return **logger;
}

// An operating-system failure on a path, worded as the platform reports it.
std::runtime_error os_error(int err, const std::string& path) {
  return std::runtime_error("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'");
}

// ---- process-wide count of open connections per file (device, inode) ----

struct OpenFiles {
  std::mutex mutex;
  std::map<std::pair<std::uint64_t, std::uint64_t>, int> counts;  // file -> open connections; entries > 0
};

OpenFiles& open_files() {
  static auto* files = new OpenFiles();
  return *files;
}

// Openings hold it shared; a quarantine holds it alone, so no opening is half-way
// through the file (holding the old file while naming the new side files) as it moves.
std::shared_mutex& opening_lock() {
  static auto* lock = new std::shared_mutex();
  return *lock;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> file_key(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair<std::uint64_t, std::uint64_t>(st.st_dev, st.st_ino);
}

// Skips white space and SQL comments; returns the first keyword in upper case.
std::string first_keyword(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size()) {
    char c = sql[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      while (i < sql.size() && sql[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      auto end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  std::string word;
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])))
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i++])));
  return word;
}

bool opens_transaction(std::string_view sql) {
  auto word = first_keyword(sql);
  return word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "REPLACE";
}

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

void make_parent_folder(const std::string& db_path) {
  auto parent = fs::path(db_path).parent_path();
  if (parent.empty()) return;  // a bare file name lives in the current folder
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec && !fs::is_directory(parent)) throw os_error(ec.value(), parent.string());
}

std::string local_time_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// ---- SqliteError ----

bool SqliteError::operational() const {
  switch (primary_code()) {
    case SQLITE_ERROR:
    case SQLITE_INTERNAL:
    case SQLITE_PERM:
    case SQLITE_ABORT:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_EMPTY:
    case SQLITE_SCHEMA:
      return true;
    default:
      return false;
  }
}

std::uint64_t current_thread_id() { return static_cast<std::uint64_t>(::gettid()); }

// ---- Connection ----

struct ConnectionAccess {
  static std::shared_ptr<Connection> open_uncounted(const std::string& path);
  static void count(Connection& c) {
    auto key = file_key(c.path_);
    if (!key) return;
    auto& files = open_files();
    std::lock_guard guard(files.mutex);
    ++files.counts[*key];
    c.file_key_[0] = key->first;
    c.file_key_[1] = key->second;
    c.counted_ = true;
  }
  static void uncount(Connection& c) {
    if (!c.counted_) return;
    auto& files = open_files();
    std::lock_guard guard(files.mutex);
    auto it = files.counts.find({c.file_key_[0], c.file_key_[1]});
    if (it != files.counts.end() && --it->second <= 0) files.counts.erase(it);
    c.counted_ = false;
  }
};

Connection::Connection(std::string path, sqlite3* db) : path_(std::move(path)), db_(db) {}

std::shared_ptr<Connection> Connection::open(const std::string& path) {
  auto conn = ConnectionAccess::open_uncounted(path);
  ConnectionAccess::count(*conn);
  return conn;
}

std::shared_ptr<Connection> ConnectionAccess::open_uncounted(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int code = db ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close(db);
    throw SqliteError(code, message);
  }
  sqlite3_extended_result_codes(db, 1);
  return std::shared_ptr<Connection>(new Connection(path, db));
}

Connection::~Connection() {
  try {
    close();
  } catch (...) {
    // sqlite3_close only fails with statements still open, which this class never leaves.
  }
}

void Connection::check_open() const {
  if (!db_) throw SqliteError(SQLITE_MISUSE, "Cannot operate on a closed database.");
}

bool Connection::closed() const {
  std::lock_guard guard(mutex_);
  return db_ == nullptr;
}

bool Connection::in_transaction() const {
  std::lock_guard guard(mutex_);
  return db_ && sqlite3_get_autocommit(db_) == 0;
}

sqlite3* Connection::handle() const {
  std::lock_guard guard(mutex_);
  return db_;
}

namespace {

struct StatementGuard {
  sqlite3_stmt* stmt = nullptr;
  ~StatementGuard() { sqlite3_finalize(stmt); }
};

[[noreturn]] void throw_engine_error(sqlite3* db) {
  throw SqliteError(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

void exec_simple(sqlite3* db, const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string message = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw SqliteError(sqlite3_extended_errcode(db), message);
  }
}

void bind(sqlite3* db, sqlite3_stmt* stmt, const Params& params) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    int index = static_cast<int>(i + 1);
    const auto& v = params[i];
    int rc = SQLITE_OK;
    switch (v.type()) {
      case Value::Type::Null: rc = sqlite3_bind_null(stmt, index); break;
      case Value::Type::Integer: rc = sqlite3_bind_int64(stmt, index, v.as_int()); break;
      case Value::Type::Real: rc = sqlite3_bind_double(stmt, index, v.as_real()); break;
      case Value::Type::Text:
        rc = sqlite3_bind_text64(stmt, index, v.as_text().data(), v.as_text().size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      case Value::Type::Blob:
        // An empty blob stays an empty blob, not NULL.
        if (v.as_blob().empty()) rc = sqlite3_bind_zeroblob(stmt, index, 0);
        else rc = sqlite3_bind_blob64(stmt, index, v.as_blob().data(), v.as_blob().size(), SQLITE_TRANSIENT);
        break;
    }
    if (rc != SQLITE_OK) throw_engine_error(db);
  }
}

Value column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: return Value(static_cast<std::int64_t>(sqlite3_column_int64(stmt, i)));
    case SQLITE_FLOAT: return Value(sqlite3_column_double(stmt, i));
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return Value(std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
      auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
      return Value(data ? Blob(data, data + size) : Blob{});
    }
    default: return Value();
  }
}

}  // namespace

Cursor Connection::execute(std::string_view sql, const Params& params) {
  std::lock_guard guard(mutex_);
  check_open();
  StatementGuard st;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st.stmt, &tail) != SQLITE_OK)
    throw_engine_error(db_);
  if (tail && tail < sql.data() + sql.size()) {
    StatementGuard rest;
    const char* ignored = nullptr;
    auto rest_size = static_cast<int>(sql.data() + sql.size() - tail);
    if (sqlite3_prepare_v2(db_, tail, rest_size, &rest.stmt, &ignored) != SQLITE_OK || rest.stmt)
      throw SqliteError(SQLITE_MISUSE, "You can only execute one statement at a time.");
  }
  if (!st.stmt) return Cursor({}, {}, sqlite3_last_insert_rowid(db_), -1);  // only white space or comments
  auto expected = static_cast<std::size_t>(sqlite3_bind_parameter_count(st.stmt));
  if (expected != params.size())
    throw SqliteError(SQLITE_MISUSE, "Incorrect number of bindings supplied. The current statement uses " +
                                         std::to_string(expected) + ", and there are " +
                                         std::to_string(params.size()) + " supplied.");
  if (!params.empty()) bind(db_, st.stmt, params);
  if (opens_transaction(sql) && sqlite3_get_autocommit(db_)) exec_simple(db_, "BEGIN");

  std::shared_ptr<const std::vector<std::string>> columns;
  int ncols = sqlite3_column_count(st.stmt);
  if (ncols > 0) {
    auto names = std::make_shared<std::vector<std::string>>();
    for (int i = 0; i < ncols; ++i) {
      const char* name = sqlite3_column_name(st.stmt, i);
      names->emplace_back(name ? name : "");
    }
    columns = std::move(names);
  }
  auto changes_before = sqlite3_total_changes64(db_);
  std::vector<Row> rows;
  for (;;) {
    int rc = sqlite3_step(st.stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) throw_engine_error(db_);
    std::vector<Value> values;
    values.reserve(static_cast<std::size_t>(ncols));
    for (int i = 0; i < ncols; ++i) values.push_back(column_value(st.stmt, i));
    rows.emplace_back(columns, std::move(values));
  }
  std::int64_t rowcount = sqlite3_stmt_readonly(st.stmt) ? -1 : sqlite3_total_changes64(db_) - changes_before;
  return Cursor(columns, std::move(rows), sqlite3_last_insert_rowid(db_), rowcount);
}

void Connection::executescript(std::string_view sql) {
  std::lock_guard guard(mutex_);
  check_open();
  if (sqlite3_get_autocommit(db_) == 0) exec_simple(db_, "COMMIT");
  exec_simple(db_, std::string(sql).c_str());
}

void Connection::commit() {
  std::lock_guard guard(mutex_);
  check_open();
  if (sqlite3_get_autocommit(db_) == 0) exec_simple(db_, "COMMIT");
}

void Connection::rollback() {
  std::lock_guard guard(mutex_);
  check_open();
  if (sqlite3_get_autocommit(db_) == 0) exec_simple(db_, "ROLLBACK");
}

void Connection::close() {
  std::lock_guard guard(mutex_);
  if (!db_) return;
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) throw SqliteError(rc, sqlite3_errmsg(db_));
  db_ = nullptr;
  ConnectionAccess::uncount(*this);
}

// ---- module functions ----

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

bool looks_like_corruption(const std::exception& exc) {
  std::string text;
  try {
    text = exc.what();
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  } catch (...) {
    return false;
  }
  for (auto signature : CORRUPTION_SIGNATURES)
    if (text.find(signature) != std::string::npos) return true;
  return false;
}

int open_count(const std::string& db_path) {
  auto key = file_key(db_path);
  if (!key) return 0;
  auto& files = open_files();
  std::lock_guard guard(files.mutex);
  auto it = files.counts.find(*key);
  return it == files.counts.end() ? 0 : it->second;
}

std::optional<std::string> quarantine_corrupt_db(const std::string& db_path, const std::exception& exc) {
  if (db_path.empty() || !exists(db_path)) return std::nullopt;
  const std::string base = db_path + ".corrupt." + local_time_stamp();
  // Never over an earlier quarantined set (two quarantines within one second).
  std::string target = base;
  for (int n = 1; exists(target) || exists(target + "-wal") || exists(target + "-shm"); ++n)
    target = base + "_" + std::to_string(n);
  try {
    std::unique_lock alone(opening_lock());
    // On Linux a rename under open connections would leave them writing to the moved file
    // while new ones write to a fresh one: the data would split in two.
    if (int held = open_count(db_path); held > 0)
      throw std::runtime_error("the file is still open in " + std::to_string(held) +
                               " other connection(s) of this process");
    if (std::rename(db_path.c_str(), target.c_str()) != 0) throw os_error(errno, db_path);
    for (const char* suffix : {"-wal", "-shm"}) {
      std::string side = db_path + suffix;
      if (!exists(side)) continue;
      if (std::rename(side.c_str(), (target + suffix).c_str()) != 0) throw os_error(errno, side);
    }
    log().error("Quarantined corrupted database {} -> {} (error: {})", utils::log_safe(db_path),
                utils::log_safe(target), utils::log_safe(exc.what()));
    return target;
  } catch (const std::exception& e) {
    log().error("Failed to quarantine corrupted DB {}: {}", utils::log_safe(db_path), utils::log_safe(e.what()));
    return std::nullopt;
  }
}

std::shared_ptr<Connection> open_connection_with_recovery(const std::string& db_path) {
  try {
    return open_connection(db_path);
  } catch (const SqliteError& first) {
    if (!looks_like_corruption(first)) throw;
    std::lock_guard guard(corrupt_db_lock());
    // Another thread may have moved the damaged file aside while this one waited: the
    // file at the path is then the fresh one and must not be moved as well.
    try {
      return open_connection(db_path);
    } catch (const SqliteError& again) {
      if (!looks_like_corruption(again)) throw;
    }
    std::optional<std::string> moved;
    if (exists(db_path)) moved = quarantine_corrupt_db(db_path, first);
    if (!moved) throw;
    return open_connection(db_path);
  }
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

Cursor execute_query(const std::string& db_path, std::string_view query, const Params& params) {
  auto conn = get_connection(db_path);
  std::unique_lock lock(query_lock());
  try {
    auto cursor = conn->execute(query, params);
    conn->commit();
    return cursor;
  } catch (const std::exception& e) {
    lock.unlock();
    conn->rollback();
    log().error("Error executing query: {}", utils::log_safe(e.what()));
    throw;
  }
}

bool execute_transaction(const std::string& db_path, const std::vector<Statement>& queries) {
  auto conn = get_connection(db_path);
  std::unique_lock lock(query_lock());
  try {
    for (const auto& [query, params] : queries) (void)conn->execute(query, params);
    conn->commit();
    return true;
  } catch (const std::exception& e) {
    lock.unlock();
    conn->rollback();
    log().error("Error executing transaction: {}", utils::log_safe(e.what()));
    throw;
  }
}

namespace {

bool same_file(const std::string& a, const std::string& b) {
  std::error_code ec;
  auto ca = fs::weakly_canonical(fs::absolute(a), ec);
  if (ec) return false;
  auto cb = fs::weakly_canonical(fs::absolute(b), ec);
  if (ec) return false;
  if (ca == cb) return true;
  return fs::exists(ca, ec) && fs::exists(cb, ec) && fs::equivalent(ca, cb, ec);
}

struct RawDb {
  sqlite3* db = nullptr;
  ~RawDb() { sqlite3_close(db); }
};

void open_raw(RawDb& raw, const std::string& path, int flags) {
  int rc = sqlite3_open_v2(path.c_str(), &raw.db, flags | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = raw.db ? sqlite3_errmsg(raw.db) : sqlite3_errstr(rc);
    throw SqliteError(rc, message);
  }
  sqlite3_extended_result_codes(raw.db, 1);
  sqlite3_busy_timeout(raw.db, 5000);
}

}  // namespace

void copy_database(const std::string& db_path, const std::string& target) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    if (same_file(target, db_path + suffix))
      throw std::runtime_error("Refusing to write a backup over the database or one of its side files: '" +
                               target + "'");
  }
  struct stat source_st {};
  if (::stat(db_path.c_str(), &source_st) != 0) throw os_error(errno, db_path);

  std::string partial = target + ".partial-XXXXXX";
  int fd = ::mkstemp(partial.data());
  if (fd < 0) throw os_error(errno, target);
  ::close(fd);
  try {
    {
      RawDb source;
      open_raw(source, db_path, SQLITE_OPEN_READWRITE);
      RawDb dest;
      open_raw(dest, partial, SQLITE_OPEN_READWRITE);
      // A private file that is renamed into place only when complete needs no journal.
      exec_simple(dest.db, "PRAGMA journal_mode = OFF");
      exec_simple(dest.db, "PRAGMA synchronous = OFF");
      std::lock_guard statements(query_lock());
      sqlite3_backup* backup = sqlite3_backup_init(dest.db, "main", source.db, "main");
      if (!backup) throw_engine_error(dest.db);
      int rc = SQLITE_OK;
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      for (;;) {
        rc = sqlite3_backup_step(backup, -1);
        if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          continue;
        }
        break;
      }
      sqlite3_backup_finish(backup);
      if (rc != SQLITE_DONE) {
        if (sqlite3_errcode(dest.db) != SQLITE_OK) throw_engine_error(dest.db);
        throw SqliteError(rc, sqlite3_errstr(rc));
      }
    }
    int out = ::open(partial.c_str(), O_RDWR | O_CLOEXEC);
    if (out < 0) throw os_error(errno, partial);
    bool synced = ::fsync(out) == 0;
    int sync_err = errno;
    ::close(out);
    if (!synced) throw os_error(sync_err, partial);
    if (::chmod(partial.c_str(), source_st.st_mode & 07777) != 0) throw os_error(errno, partial);
    if (std::rename(partial.c_str(), target.c_str()) != 0) throw os_error(errno, target);
  } catch (...) {
    ::unlink(partial.c_str());
    throw;
  }
}

std::string local_timestamp() { return local_time_stamp(); }

namespace detail {
void log_operation_error(const char* what, const std::exception& e) {
  log().error("{}{}", what, utils::log_safe(e.what()));
}
}  // namespace detail

}  // namespace connection
}  // namespace quorvane::core::db
