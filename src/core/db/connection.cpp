// The SQLite connection object: opening, statements, transactions and close, and the
// process-wide count of open connections per file.
#include "core/db/connection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>

#include "core/db/connection_internal.h"
#include "utils/log.h"

namespace quorvane::core::db {

namespace fs = std::filesystem;

namespace connection_detail {

// Carries a statement from text to a finished Cursor: it is compiled, its parameters are checked
// and bound, a transaction is begun for a leading data-changing keyword, and its rows are copied
// out. Public methods that use the handle take the connection's mutex, and the helpers they call
// rely on it being held. Beside this runs a process-wide table of open connections per file,
// raised after an opening and lowered once the engine has let go of the file. Logger, table and
// opening lock are deliberately never deleted, so connections closed during thread or process exit
// can still reach them.
spdlog::logger& log() {
  static auto* logger = new std::shared_ptr<spdlog::logger>(utils::get_logger("core.db.connection"));
  return **logger;
}

std::runtime_error os_error(int err, const std::string& path) {
  return std::runtime_error("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'");
}

OpenFiles& open_files() {
  static auto* files = new OpenFiles();
  return *files;
}

std::shared_mutex& opening_lock() {
  static auto* lock = new std::shared_mutex();
  return *lock;
}

// stat follows links, so two spellings of a path, or a link and its target, share one key. A path
// with no file behind it gives nullopt.
std::optional<std::pair<std::uint64_t, std::uint64_t>> file_key(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair<std::uint64_t, std::uint64_t>(st.st_dev, st.st_ino);
}

// lstat does not follow links, so a dangling link still counts as a taken name.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void make_parent_folder(const std::string& db_path) {
  auto parent = fs::path(db_path).parent_path();
  if (parent.empty()) return;  // a bare file name lives in the current folder
  std::error_code ec;
  fs::create_directories(parent, ec);
  // An error does not matter when the folder is there after all, for instance because another
  // process made it meanwhile.
  if (ec && !fs::is_directory(parent)) throw os_error(ec.value(), parent.string());
}

// Reads the handle's most recent error, so call it before any other engine call on `db` replaces
// that.
void throw_engine_error(sqlite3* db) {
  throw SqliteError(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

void exec_simple(sqlite3* db, const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    // The text is copied before the engine's buffer is freed; freeing null does nothing.
    std::string message = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw SqliteError(sqlite3_extended_errcode(db), message);
  }
}

}  // namespace connection_detail

using namespace connection_detail;

namespace {

// Skips white space and SQL comments; returns the first keyword in upper case.
std::string first_keyword(std::string_view sql) {
  // For example, "-- note\n insert into t" gives "INSERT"; text of only comments gives an empty
  // word.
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

// Only the leading word counts: a statement starting with WITH or CREATE gets no BEGIN and,
// outside a transaction, commits by itself.
bool opens_transaction(std::string_view sql) {
  auto word = first_keyword(sql);
  return word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "REPLACE";
}

}  // namespace

// ---- SqliteError ----

bool SqliteError::operational() const {
  // Extended codes are reduced to their low byte first: SQLITE_BUSY_SNAPSHOT (517) becomes 5,
  // SQLITE_BUSY, hence true; SQLITE_CONSTRAINT_UNIQUE (2067) becomes 19, hence false.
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

void ConnectionAccess::count(Connection& c) {
  auto key = file_key(c.path_);
  // Without a file to identify, the connection stays uncounted and uncount() later skips it.
  if (!key) return;
  auto& files = open_files();
  std::lock_guard guard(files.mutex);
  ++files.counts[*key];
  // The key is kept because the path may name another file, or none, by the time of closing.
  c.file_key_[0] = key->first;
  c.file_key_[1] = key->second;
  c.counted_ = true;
}

void ConnectionAccess::uncount(Connection& c) {
  if (!c.counted_) return;
  auto& files = open_files();
  std::lock_guard guard(files.mutex);
  auto it = files.counts.find({c.file_key_[0], c.file_key_[1]});
  // Of two connections, the first to close leaves 1 and the second erases the entry, so stored
  // counts stay above zero.
  if (it != files.counts.end() && --it->second <= 0) files.counts.erase(it);
  c.counted_ = false;
}

Connection::Connection(std::string path, sqlite3* db) : path_(std::move(path)), db_(db) {}

std::shared_ptr<Connection> Connection::open(const std::string& path) {
  auto conn = ConnectionAccess::open_uncounted(path);
  ConnectionAccess::count(*conn);
  return conn;
}

namespace {

// SQLite makes a new database file 0644; this one holds the wrapped keys and the password
// digest, so a missing file is made 0600 first (SQLite gives its -wal, -shm and -journal
// files the mode of the database file). Only a file made here is opened and closed: closing
// a descriptor of a database that is in use would drop its locks.
void create_private_file(const std::string& path) {
  if (path == ":memory:" || path.rfind("file:", 0) == 0) return;
  // O_EXCL leaves an existing file untouched. Failure is ignored here, since the engine's own
  // opening follows and reports what it cannot open.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace

std::shared_ptr<Connection> ConnectionAccess::open_uncounted(const std::string& path) {
  create_private_file(path);
  sqlite3* db = nullptr;
  // The engine puts off reading the file's content, so a damaged database usually passes here and
  // fails at a later statement.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // Message and code must be read before the close. A failed opening normally still yields a
    // handle to release; it is null only when memory ran out.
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

// Call with mutex_ held. It takes no lock itself because the mutex is not recursive.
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

// The lock covers only reading the pointer: the caller must keep the connection from being closed
// while using it.
sqlite3* Connection::handle() const {
  std::lock_guard guard(mutex_);
  return db_;
}

namespace {

// Finalizes on a throw as well; a statement left behind would make sqlite3_close fail. Finalizing
// null does nothing.
struct StatementGuard {
  sqlite3_stmt* stmt = nullptr;
  ~StatementGuard() { sqlite3_finalize(stmt); }
};

void bind(sqlite3* db, sqlite3_stmt* stmt, const Params& params) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    // The engine numbers parameters from 1, so params[0] goes to index 1.
    int index = static_cast<int>(i + 1);
    const auto& v = params[i];
    int rc = SQLITE_OK;
    switch (v.type()) {
      case Value::Type::Null: rc = sqlite3_bind_null(stmt, index); break;
      case Value::Type::Integer: rc = sqlite3_bind_int64(stmt, index, v.as_int()); break;
      case Value::Type::Real: rc = sqlite3_bind_double(stmt, index, v.as_real()); break;
      case Value::Type::Text:
        // SQLITE_TRANSIENT makes the engine copy the bytes during the call.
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
      // Fetch the text before its length: the length then belongs to the UTF-8 form, and embedded
      // zero bytes are kept.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return Value(std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
      auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
      // The engine returns a null pointer for a zero-length blob; it stays an empty blob.
      return Value(data ? Blob(data, data + size) : Blob{});
    }
    default: return Value();
  }
}

// Prepares the one statement of `sql` (null for only white space or comments); a second
// statement after it is refused.
void prepare_one(sqlite3* db, std::string_view sql, StatementGuard& st) {
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st.stmt, &tail) != SQLITE_OK)
    throw_engine_error(db);
  // The remainder is compiled to see whether it holds a statement: "SELECT 1; -- done" passes,
  // "SELECT 1; SELECT 2" is refused, and so is a remainder that does not compile.
  if (tail && tail < sql.data() + sql.size()) {
    StatementGuard rest;
    const char* ignored = nullptr;
    auto rest_size = static_cast<int>(sql.data() + sql.size() - tail);
    if (sqlite3_prepare_v2(db, tail, rest_size, &rest.stmt, &ignored) != SQLITE_OK || rest.stmt)
      throw SqliteError(SQLITE_MISUSE, "You can only execute one statement at a time.");
  }
}

void bind_all(sqlite3* db, sqlite3_stmt* stmt, const Params& params) {
  // This is the highest parameter index, so a lone "?3" asks for three values.
  auto expected = static_cast<std::size_t>(sqlite3_bind_parameter_count(stmt));
  if (expected != params.size())
    throw SqliteError(SQLITE_MISUSE, "Incorrect number of bindings supplied. The current statement uses " +
                                         std::to_string(expected) + ", and there are " +
                                         std::to_string(params.size()) + " supplied.");
  if (!params.empty()) bind(db, stmt, params);
}

// The result's column names, shared by its rows; null for a statement without columns.
std::shared_ptr<const std::vector<std::string>> column_names(sqlite3_stmt* stmt) {
  int ncols = sqlite3_column_count(stmt);
  if (ncols <= 0) return nullptr;
  auto names = std::make_shared<std::vector<std::string>>();
  for (int i = 0; i < ncols; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    names->emplace_back(name ? name : "");
  }
  return names;
}

// Steps the statement to its end, keeping every row.
std::vector<Row> step_rows(sqlite3* db, sqlite3_stmt* stmt,
                           const std::shared_ptr<const std::vector<std::string>>& columns) {
  const int ncols = sqlite3_column_count(stmt);
  std::vector<Row> rows;
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) throw_engine_error(db);
    std::vector<Value> values;
    values.reserve(static_cast<std::size_t>(ncols));
    // Values are copied out now because the engine's column pointers expire at the next step.
    for (int i = 0; i < ncols; ++i) values.push_back(column_value(stmt, i));
    rows.emplace_back(columns, std::move(values));
  }
  return rows;
}

}  // namespace

Cursor Connection::execute(std::string_view sql, const Params& params) {
  std::lock_guard guard(mutex_);
  check_open();
  StatementGuard st;
  prepare_one(db_, sql, st);
  if (!st.stmt) return Cursor({}, {}, sqlite3_last_insert_rowid(db_), -1);  // only white space or comments
  bind_all(db_, st.stmt, params);
  // BEGIN waits until the statement has compiled and bound, so a syntax error or wrong parameter
  // count opens no transaction. If stepping fails, the transaction stays open for the caller to
  // roll back.
  if (opens_transaction(sql) && sqlite3_get_autocommit(db_)) exec_simple(db_, "BEGIN");

  auto columns = column_names(st.stmt);
  auto changes_before = sqlite3_total_changes64(db_);
  std::vector<Row> rows = step_rows(db_, st.stmt, columns);
  // The engine's counter is cumulative, so the difference is this statement's share: 10 before and
  // 13 after give 3, rows changed by triggers included. Read-only statements report -1.
  std::int64_t rowcount = sqlite3_stmt_readonly(st.stmt) ? -1 : sqlite3_total_changes64(db_) - changes_before;
  return Cursor(columns, std::move(rows), sqlite3_last_insert_rowid(db_), rowcount);
}

void Connection::executescript(std::string_view sql) {
  std::lock_guard guard(mutex_);
  check_open();
  // Pending changes are committed before the script runs, so a later rollback() cannot undo them,
  // even if the script fails.
  if (sqlite3_get_autocommit(db_) == 0) exec_simple(db_, "COMMIT");
  // The copy supplies the terminating zero that sqlite3_exec needs and a string_view may lack.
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
  // Some severe errors, such as a full disk, can make the engine roll back by itself; a ROLLBACK
  // would then fail, hence the test.
  if (sqlite3_get_autocommit(db_) == 0) exec_simple(db_, "ROLLBACK");
}

// The engine rolls back a transaction still open at this point, so uncommitted changes are lost.
void Connection::close() {
  std::lock_guard guard(mutex_);
  if (!db_) return;
  int rc = sqlite3_close(db_);
  // On failure the handle is kept and the connection stays counted, so close() can be tried again.
  if (rc != SQLITE_OK) throw SqliteError(rc, sqlite3_errmsg(db_));
  db_ = nullptr;
  // Uncounted only after the engine has closed the file, so a quarantine checking open_count()
  // never sees zero too early.
  ConnectionAccess::uncount(*this);
}

}  // namespace quorvane::core::db
