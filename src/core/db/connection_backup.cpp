// Consistent copies of a database file through the online-backup API, placed whole or
// not at all.
#include "core/db/connection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include "core/db/connection_internal.h"
#include "utils/scratch_files.h"

namespace quorvane::core::db {

namespace fs = std::filesystem;
using namespace connection_detail;

namespace connection {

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

// Refuses a target that is the database or one of its side files.
void refuse_own_files(const std::string& db_path, const std::string& target) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    if (same_file(target, db_path + suffix))
      throw std::runtime_error("Refusing to write a backup over the database or one of its side files: '" +
                               target + "'");
  }
}

// Copies every page of the database into the file `partial`, under the statement lock,
// retrying for five seconds while another connection holds the file.
void backup_into(const std::string& db_path, const std::string& partial) {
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

// Flushes the finished copy and renames it over `target`. A backup holds the wrapped keys
// and the password digest: it keeps the 0600 of its partial file wherever it goes.
void place_copy(utils::ScratchFile& partial, const std::string& target) {
  try {
    partial.sync();
  } catch (const std::system_error& e) {
    throw os_error(e.code().value(), partial.path());
  }
  if (std::rename(partial.path().c_str(), target.c_str()) != 0) throw os_error(errno, target);
  partial.placed();
}

}  // namespace

std::string backup_file_name(const std::string& db_path) {
  const fs::path source(db_path);
  return source.stem().string() + "_backup_" + local_timestamp() + source.extension().string();
}

void copy_database(const std::string& db_path, const std::string& target) {
  refuse_own_files(db_path, target);
  struct stat source_st {};
  if (::stat(db_path.c_str(), &source_st) != 0) throw os_error(errno, db_path);

  const fs::path absolute = fs::absolute(target);
  std::optional<utils::ScratchFile> partial;
  try {
    // On the record of working files, so a run killed mid-copy leaves no copy behind.
    partial.emplace(utils::ScratchPlace{absolute.parent_path(), absolute.filename().string() + ".partial-", ""});
  } catch (const std::system_error& e) {
    throw os_error(e.code().value(), target);
  }
  backup_into(db_path, partial->path());
  place_copy(*partial, target);
}

}  // namespace connection
}  // namespace quorvane::core::db
