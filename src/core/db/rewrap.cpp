// The password change of every stored data key: read the sealed columns, re-wrap each key
// on the worker pool, then write them and the new digest in one transaction; sealed writes
// wait for its last passes, so the transaction holds every value.
#include "core/db/rewrap.h"

#include <openssl/crypto.h>

#include <functional>
#include <map>
#include <span>
#include <memory>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/db/base.h"
#include "core/db/exceptions.h"
#include "core/db/rewrap_testing.h"
#include "utils/crypto.h"
#include "utils/log.h"
#include "utils/pbkdf2_batch.h"
#include "utils/worker_pool.h"

namespace quorvane::core::db {

namespace {

spdlog::logger& log() {
  static auto* logger = new std::shared_ptr<spdlog::logger>(utils::get_logger("core.db.rewrap"));
  return **logger;
}

// Where one kind of sealed value lives. Only the password-wrapped key and its salt change
// (and, for a value sealed straight under the password key, its token).
struct SealedColumns {
  std::string_view table;
  std::string_view key;       // row key column
  std::string_view data;      // payload token
  std::string_view salt;      // password-key salt
  std::string_view user_key;  // data key under the password key; empty: the direct form
  std::string_view sealed;    // rows that hold a sealed value
};

constexpr SealedColumns kColumns[] = {
    {"vendors", "id", "account_number", "account_salt", "account_user_key",
     "account_number IS NOT NULL AND account_salt IS NOT NULL"},
    {"jobs", "id", "csv_output", "csv_salt", "csv_user_key", "csv_output IS NOT NULL AND csv_salt IS NOT NULL"},
    {"settings", "key", "value_blob", "salt", "user_encrypted_key",
     "encrypted = 1 AND value_blob IS NOT NULL AND salt IS NOT NULL"},
};

// One stored value as read. The payload is read only for the direct form, which needs it.
struct Sealed {
  Blob salt;
  Blob user_key;  // empty: direct form
  Blob data;      // direct form only
  friend bool operator==(const Sealed&, const Sealed&) = default;
};

// Table index and row key (an id or a settings key, as text).
using RowKey = std::pair<std::size_t, std::string>;
using Snapshot = std::map<RowKey, Sealed>;

// The value under the new password, or nothing when it did not open under the old one.
struct Rewrapped {
  bool opened = false;
  Sealed fresh;
};

void wipe(Blob& bytes) {
  volatile std::uint8_t* p = bytes.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

struct WipeOnExit {
  std::vector<Blob>& all;
  ~WipeOnExit() {
    for (Blob& b : all) wipe(b);
  }
};

std::string key_text(const Value& v) { return v.is_int() ? std::to_string(v.as_int()) : v.opt_text().value_or(""); }

Snapshot read_sealed(Database& db) {
  Snapshot out;
  for (std::size_t t = 0; t < std::size(kColumns); ++t) {
    const auto& c = kColumns[t];
    const std::string sql = "SELECT " + std::string(c.key) + ", " + std::string(c.salt) + ", " +
                            std::string(c.user_key) + ", CASE WHEN " + std::string(c.user_key) + " IS NULL OR length(" +
                            std::string(c.user_key) + ") = 0 THEN " + std::string(c.data) + " END FROM " +
                            std::string(c.table) + " WHERE " + std::string(c.sealed);
    auto cursor = db.execute_query(sql);
    for (const auto& row : cursor.fetchall()) {
      Sealed s;
      s.salt = row[1].opt_bytes().value_or(Blob{});
      s.user_key = row[2].opt_bytes().value_or(Blob{});
      s.data = row[3].opt_bytes().value_or(Blob{});
      // Without a salt (or a direct token) nothing could ever open it: not a sealed value.
      if (s.salt.empty() || (s.user_key.empty() && s.data.empty())) continue;
      out.emplace(RowKey{t, key_text(row[0])}, std::move(s));
    }
  }
  return out;
}

// Runs in a pool task, over one lane group: the old keys of the group's salts are derived
// together, then the new keys of the values that opened. The opened keys and payloads never
// leave the task.
std::vector<Rewrapped> rewrap_group(std::span<const std::pair<RowKey, Sealed>> group, const std::string& old_password,
                                    const std::string& new_password, const std::string& machine_id) {
  std::vector<Rewrapped> out(group.size());
  std::vector<utils::Bytes> salts;
  for (const auto& [key, stored] : group) salts.push_back(stored.salt);
  const auto old_keys = utils::Crypto::create_crypto_batch(old_password, machine_id, std::move(salts));
  std::vector<Blob> opened(group.size());
  WipeOnExit guard{opened};
  std::vector<std::size_t> to_seal;
  for (std::size_t i = 0; i < group.size(); ++i) {
    const Sealed& stored = group[i].second;
    try {
      opened[i] = old_keys[i].decrypt(stored.user_key.empty() ? stored.data : stored.user_key);
    } catch (const utils::InvalidToken&) {
      continue;  // sealed under another password or damaged: left as it is
    }
    // A data key is 32 bytes; anything else never opened a payload.
    if (!stored.user_key.empty() && opened[i].size() != 32) continue;
    to_seal.push_back(i);
  }
  const auto new_keys =
      utils::Crypto::create_crypto_batch(new_password, machine_id, std::vector<utils::Bytes>(to_seal.size()));
  for (std::size_t k = 0; k < to_seal.size(); ++k) {
    const std::size_t i = to_seal[k];
    const utils::Crypto& new_key = new_keys[k];
    Rewrapped& r = out[i];
    r.opened = true;
    r.fresh.salt = new_key.get_salt();
    if (group[i].second.user_key.empty()) {
      r.fresh.data = new_key.encrypt(opened[i]);
    } else {
      r.fresh.user_key = new_key.encrypt(opened[i]);
    }
  }
  return out;
}

// The work of one pass: the values to re-wrap, keyed like the snapshot.
using Plan = std::map<RowKey, std::pair<Sealed, Rewrapped>>;

void rewrap_into(Plan& plan, const std::vector<std::pair<RowKey, Sealed>>& todo, const std::string& old_password,
                 const std::string& new_password, const std::string& machine_id, utils::WorkerPool& pool) {
  std::vector<Rewrapped> results(todo.size());
  utils::for_each_lane_group(pool, todo.size(), [&](std::size_t begin, std::size_t end) {
    try {
      auto group = rewrap_group(std::span(todo).subspan(begin, end - begin), old_password, new_password, machine_id);
      for (std::size_t i = begin; i < end; ++i) results[i] = std::move(group[i - begin]);
    } catch (const std::exception& e) {
      throw CryptoError(std::string("Failed to re-wrap a stored value: ") + e.what());
    }
  });
  for (std::size_t i = 0; i < todo.size(); ++i) plan[todo[i].first] = {todo[i].second, std::move(results[i])};
}

// What changed between the plan and the table now: rows to (re)do; rows gone leave the plan.
std::vector<std::pair<RowKey, Sealed>> moved_rows(Plan& plan, const Snapshot& now) {
  std::vector<std::pair<RowKey, Sealed>> todo;
  for (auto it = plan.begin(); it != plan.end();) {
    it = now.contains(it->first) ? std::next(it) : plan.erase(it);
  }
  for (const auto& [key, sealed] : now) {
    const auto it = plan.find(key);
    if (it == plan.end() || !(it->second.first == sealed)) todo.emplace_back(key, sealed);
  }
  return todo;
}

Statement update_of(const RowKey& key, const Sealed& fresh, const Sealed* expected) {
  const auto& c = kColumns[key.first];
  const bool direct = fresh.user_key.empty();
  std::string sql = "UPDATE " + std::string(c.table) + " SET " + std::string(direct ? c.data : c.user_key) +
                    " = ?, " + std::string(c.salt) + " = ? WHERE " + std::string(c.key) + " = ?";
  Params params{direct ? fresh.data : fresh.user_key, fresh.salt};
  if (c.key == "key") {
    params.emplace_back(key.second);
  } else {
    params.emplace_back(static_cast<std::int64_t>(std::stoll(key.second)));
  }
  if (expected) {
    sql += " AND " + std::string(c.salt) + " = ?";
    params.emplace_back(expected->salt);
  }
  return {sql, params};
}

// Passes while sealed writes go on freely; after them sealed writes wait for the commit, so
// the few passes left catch up with a table that no longer moves.
constexpr int kOpenPasses = 2;
constexpr int kMaxPasses = 8;

std::function<void(testing::RewrapStep, int)>& step_hook() {
  static auto* hook = new std::function<void(testing::RewrapStep, int)>();
  return *hook;
}

void step(testing::RewrapStep at, int pass) {
  if (const auto& hook = step_hook()) hook(at, pass);
}

// Under the statement lock: the account's digest must still be the old password's, or
// another change won the race and this one, planned from the old password, must not land.
void require_old_digest(Database& db, const std::string& username, const std::string& old_password) {
  auto row = db.execute_query("SELECT password FROM users WHERE username = ?", {username}).fetchone();
  if (!row) throw NotFoundError("User '" + username + "' not found", std::string("user"));
  const auto stored = (*row)[0].opt_text();
  const std::string expected = utils::Crypto::hash_password(old_password);
  if (!stored || stored->size() != expected.size() ||
      CRYPTO_memcmp(stored->data(), expected.data(), expected.size()) != 0) {
    log().error("Invalid old password for user {}", utils::log_safe(username));
    throw AuthenticationError("Invalid old password");
  }
}

// Re-wraps every sealed value and commits them with the digest, then switches the
// encryption state to `next` before any other statement of this process runs; the plan of
// what was written. Every value the commit leaves out was written after it, under `next`:
// nothing sealed under the old password survives the commit, whenever the process ends.
Plan rewrap_and_commit(Database& db, const std::string& old_password, const std::string& new_password,
                       const std::string& machine_id, const std::optional<std::string>& username,
                       const std::shared_ptr<const CryptoState>& next, utils::WorkerPool& pool) {
  Plan plan;
  Snapshot first = read_sealed(db);
  std::vector<std::pair<RowKey, Sealed>> todo(first.begin(), first.end());
  std::optional<Database::SealedWriteHold> held;  // released after the switch: waiting writers seal again
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    if (pass == kOpenPasses) {
      // Writers that never pause would keep the table moving: from here on they wait.
      held.emplace(db);
      todo = moved_rows(plan, read_sealed(db));
    }
    rewrap_into(plan, todo, old_password, new_password, machine_id, pool);
    step(testing::RewrapStep::rewrapped, pass);
    // From the check to the switch no statement of this process runs between: a value
    // written meanwhile by another thread is either seen here or waits for the switch, and
    // then seals again under the new password (Database::write_sealed).
    auto lock = db.lock_statements();
    // A row that is not as it was read is planned again, outside the lock.
    todo = moved_rows(plan, read_sealed(db));
    if (!todo.empty()) continue;

    if (username) require_old_digest(db, *username, old_password);
    // Each update holds only while the row is as it was read, so a value another process
    // wrote since is never replaced by a re-wrap of an older one.
    std::vector<Statement> statements;
    for (const auto& [key, entry] : plan)
      if (entry.second.opened) statements.push_back(update_of(key, entry.second.fresh, &entry.first));
    if (username)
      statements.push_back({"UPDATE users SET password = ? WHERE username = ?",
                            {utils::Crypto::hash_password(new_password), *username}});
    step(testing::RewrapStep::committing, pass);
    if (!statements.empty()) (void)db.execute_transaction(statements);
    db.switch_crypto(next);
    return plan;
  }
  // Only writes that bypass the sealed-write gate could keep the table moving this long.
  throw TransactionError("Failed to re-wrap the stored values: they kept changing during the password change");
}

}  // namespace

namespace testing {

void set_rewrap_step(std::function<void(RewrapStep step, int pass)> hook) { step_hook() = std::move(hook); }

}  // namespace testing

RewrapCounts rewrap_stored_keys(Database& db, const std::string& old_password, const std::string& new_password,
                                const std::string& machine_id, const std::optional<std::string>& username,
                                utils::WorkerPool* pool_arg) {
  utils::WorkerPool& pool = pool_arg ? *pool_arg : utils::WorkerPool::shared();
  // The new state's key derivation runs here, never under the statement lock.
  const auto next = Database::make_crypto_state(new_password, machine_id);
  const Plan plan = rewrap_and_commit(db, old_password, new_password, machine_id, username, next, pool);

  RewrapCounts counts;
  for (const auto& [key, entry] : plan) ++(entry.second.opened ? counts.rewrapped : counts.left_unopened);
  if (counts.left_unopened) {
    log().warn("Password change: {} stored value(s) re-wrapped, {} did not open under the old password and were "
               "left as they were",
               counts.rewrapped, counts.left_unopened);
  } else {
    log().info("Password change: {} stored value(s) re-wrapped", counts.rewrapped);
  }
  return counts;
}

}  // namespace quorvane::core::db
