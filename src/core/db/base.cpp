// The Database object: construction with the schema, encryption hooks, statements,
// backup and close.
#include "core/db/base.h"

#include <openssl/crypto.h>

#include <filesystem>

#include "utils/constants.h"
#include "utils/file_checks.h"
#include "utils/log.h"

namespace quorvane::core::db {

namespace fs = std::filesystem;

namespace {

// The pointer's holder is allocated once and never freed, so the logger stays usable even while
// static objects are being destroyed at exit.
spdlog::logger& log() {
  static auto* logger = new std::shared_ptr<spdlog::logger>(utils::get_logger("core.db.base"));
  return **logger;
}

const std::string kLayerVersion = "1.0.0";

// The only table definitions of the product.
constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS users (id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT UNIQUE NOT NULL, "
    "password TEXT NOT NULL, created_at TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS vendors (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT UNIQUE NOT NULL, "
    "email TEXT, contact_name TEXT, institution_number TEXT, transit_number TEXT, account_number BLOB, "
    "account_salt BLOB, account_user_key BLOB, account_support_key BLOB, notes TEXT, "
    "created_at TEXT NOT NULL, updated_at TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS jobs (id INTEGER PRIMARY KEY AUTOINCREMENT, input_file BLOB, input_filename TEXT, "
    "status TEXT NOT NULL, timestamp TEXT NOT NULL, errors TEXT, csv_output BLOB, csv_salt BLOB, "
    "csv_user_key BLOB, csv_support_key BLOB, export_path TEXT)",
    "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT, encrypted INTEGER DEFAULT 0, "
    "value_blob BLOB, salt BLOB, user_encrypted_key BLOB, support_encrypted_key BLOB)",
};

// An absent and an empty path are treated alike and fall back to the configured one. If that is
// absent too the path is empty, and close() then skips the compaction.
std::string resolve_path(const std::optional<std::string>& db_path) {
  if (db_path && !db_path->empty()) return *db_path;
  return utils::constants::DB_PATH().value_or("");
}

// Strict UTF-8 check. The failure names only the position, as the crypto module's own
// decoder does: the bytes are plaintext of a sealed value and must not reach a message or log.
void require_utf8(const utils::Bytes& bytes) {
  std::size_t i = 0, n = bytes.size();
  // The reason passed in is dropped, so every failure reads the same. `i` is captured by reference
  // and stands at the first byte of the bad character, even when a later byte is the wrong one.
  auto fail = [&](const char*) {
    throw std::runtime_error("'utf-8' codec can't decode the payload at position " + std::to_string(i) +
                             ": invalid UTF-8");
  };
  while (i < n) {
    std::uint8_t c = bytes[i];
    // Length 0 marks a byte that cannot start a character: a stray continuation byte (80 to BF),
    // C0 or C1, which could only begin overlong forms, and anything above F4, which would pass
    // U+10FFFF.
    std::size_t len = c < 0x80 ? 1 : (c >= 0xc2 && c <= 0xdf) ? 2 : (c >= 0xe0 && c <= 0xef) ? 3
                                    : (c >= 0xf0 && c <= 0xf4) ? 4 : 0;
    if (len == 0) fail("invalid start byte");
    // Must come before the continuation bytes are read. For the bytes 41 E2 82, the second
    // character starts at 1 and needs 3 bytes; 1 + 3 is more than 3, so the check fails at
    // position 1.
    if (i + len > n) fail("unexpected end of data");
    for (std::size_t k = 1; k < len; ++k) {
      std::uint8_t d = bytes[i + k];
      std::uint8_t lo = 0x80, hi = 0xbf;
      // The second byte has a narrower range after four lead bytes: E0 and F0 would otherwise
      // allow overlong forms, ED surrogates, and F4 values above U+10FFFF. ED A0 80, for instance,
      // would be U+D800 and is refused because A0 is above 9F.
      if (k == 1) {
        if (c == 0xe0) lo = 0xa0;
        if (c == 0xed) hi = 0x9f;
        if (c == 0xf0) lo = 0x90;
        if (c == 0xf4) hi = 0x8f;
      }
      if (d < lo || d > hi) fail("invalid continuation byte");
    }
    i += len;
  }
}

// The opened bytes as text. The bytes are plaintext of a sealed value: wiped however the
// check ends.
std::string opened_text(utils::Bytes&& bytes) {
  // The guard refers to the caller's buffer, which is therefore what gets wiped. Its destructor
  // runs after the returned string is built, or when require_utf8 throws. The returned string is a
  // separate copy that the wipe does not reach.
  struct Wiped {
    utils::Bytes& bytes;
    ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  } wiped{bytes};
  require_utf8(bytes);
  return std::string(bytes.begin(), bytes.end());
}

// A fixed ASCII set, independent of the locale and defined for negative char values, unlike
// std::isspace.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The state's password, borrowed; "" when none is set.
const std::string& password_of(const CryptoState& state) {
  // The reference points into `state` when a password is set, so the caller must keep the state
  // alive while using it. The static empty string gives the other case something lasting to refer
  // to.
  static const std::string none;
  return state.password ? state.password->text() : none;
}

// Null means no password was given. An empty password still gets a holder, and set_crypto tells
// the two apart by that.
std::shared_ptr<const utils::SecretText> hold(std::optional<std::string>&& password) {
  if (!password) return nullptr;
  return std::make_shared<const utils::SecretText>(std::move(*password));
}

// Sealed-write places this thread holds (of any Database): a thread inside one never waits
// at a gate, and a password change run from inside one does not wait for itself.
thread_local std::size_t places_held_here = 0;

}  // namespace

void note_database_layer_loaded() {
  // Each Database constructor calls this; the flag limits the line to one per process, also when
  // several threads construct at once.
  static std::once_flag once;
  std::call_once(once, [] { utils::get_logger("core.db")->info("Initializing database module v{}", kLayerVersion); });
}

// Stores the password and machine identifier but derives no key: sealing and opening throw
// CryptoError until set_crypto or switch_crypto installs a Crypto. The tables are created here, so
// a database that cannot be opened or written makes construction fail with ConnectionError.
Database::Database(std::optional<std::string> db_path, std::optional<std::string> password,
                   std::optional<std::string> machine_id_str)
    : db_path_(resolve_path(db_path)),
      thread_id_(current_thread_id()),
      crypto_(std::make_shared<const CryptoState>(CryptoState{hold(std::move(password)), std::move(machine_id_str), {}})) {
  note_database_layer_loaded();
  log().info("Initializing database in thread {}", thread_id_);
  log().info("Database path: {}", utils::log_safe(db_path_));
  try {
    create_tables();
    log().info("Database initialized successfully in thread {}", thread_id_);
  } catch (const std::exception& e) {
    log().error("Error initializing database: {}", utils::log_text(e.what()));
    detail::log_trace(log(), "Database::Database", e);
    throw ConnectionError(std::string("Failed to initialize database: ") + e.what());
  }
}

Database::~Database() = default;

void Database::create_tables() {
  log().info("Creating tables in thread {}", current_thread_id());
  try {
    // Each statement creates its table only if it is absent, so running them at every construction
    // leaves existing data alone. For the same reason, a column added to kSchema does not appear
    // in a table that already exists.
    for (const char* statement : kSchema) (void)execute_query(statement);
    log().info("Tables created successfully in thread {}", current_thread_id());
  } catch (const std::exception& e) {
    log().error("Error creating tables: {}", utils::log_text(e.what()));
    detail::log_trace(log(), "Database::create_tables", e);
    throw QueryError(std::string("Failed to create tables: ") + e.what());
  }
}

// ---- encryption state ----

std::shared_ptr<const CryptoState> Database::crypto_state() const {
  // Hands out a snapshot. A state is not changed once installed, only replaced, so the caller can
  // read password, identifier and key together without the lock while another thread switches
  // them.
  std::lock_guard guard(crypto_mutex_);
  return crypto_;
}

// Works on a copy, so the caller's state is left untouched and its own generation is ignored. If
// the current generation is 4, the installed copy gets 5 whatever `state` carried. Reading the old
// number and installing the new state under one lock keeps two concurrent replacements from
// getting the same number.
void Database::replace_crypto_state(std::shared_ptr<const CryptoState> state) {
  auto next = std::make_shared<CryptoState>(*state);
  std::lock_guard guard(crypto_mutex_);
  next->generation = crypto_->generation + 1;
  crypto_ = std::move(next);
}

// Builds a state without installing it; switch_crypto does that later. The slow or failing part,
// making the Crypto, thus happens while the current state is still in force, and an exception here
// leaves it unchanged.
std::shared_ptr<const CryptoState> Database::make_crypto_state(std::string_view password, std::string machine_id_str) {
  auto held = std::make_shared<const utils::SecretText>(password);
  // Must come before the return, which moves both the password holder and the identifier away.
  auto crypto = std::make_shared<const utils::Crypto>(held->text(), machine_id_str);
  return std::make_shared<const CryptoState>(CryptoState{std::move(held), std::move(machine_id_str), std::move(crypto)});
}

// Takes a state whose Crypto already exists, so no key is derived here. The caller may keep using
// `prepared`, because a copy is installed.
void Database::switch_crypto(const std::shared_ptr<const CryptoState>& prepared) {
  log().info("Setting crypto in thread {}", current_thread_id());
  replace_crypto_state(prepared);
}

std::optional<std::string> Database::machine_id_str() const { return crypto_state()->machine_id_str; }
std::shared_ptr<const utils::Crypto> Database::crypto_instance() const { return crypto_state()->crypto_instance; }

void Database::set_crypto(std::optional<std::string> password, std::optional<std::string> machine_id_str) {
  log().info("Setting crypto in thread {}", current_thread_id());
  // Read before anything is replaced, because the failure branch puts this Crypto into the new
  // state beside the password and identifier just given.
  auto previous = crypto_state()->crypto_instance;
  auto held = hold(std::move(password));
  // Without both parts no key can be made, and the installed state has no Crypto, so sealing and
  // opening throw afterwards. Only an absent value counts here; an empty string goes on to the
  // Crypto constructor.
  if (!held || !machine_id_str) {
    replace_crypto_state(
        std::make_shared<const CryptoState>(CryptoState{std::move(held), std::move(machine_id_str), nullptr}));
    return;
  }
  std::shared_ptr<const utils::Crypto> crypto;
  try {
    crypto = std::make_shared<const utils::Crypto>(held->text(), *machine_id_str);
  } catch (...) {
    replace_crypto_state(
        std::make_shared<const CryptoState>(CryptoState{std::move(held), std::move(machine_id_str), previous}));
    throw;
  }
  replace_crypto_state(
      std::make_shared<const CryptoState>(CryptoState{std::move(held), std::move(machine_id_str), std::move(crypto)}));
}

// ---- the gate between sealed writes and a password change's last passes ----

Database::SealedWritePlace::SealedWritePlace(const Database& db) : db_(&db) {
  // Runs before the gate's mutex is taken, so a hook that blocks does not hold up other threads at
  // the gate.
  if (db.before_sealed_write_step_) db.before_sealed_write_step_();
  std::unique_lock guard(db.gate_mutex_);
  // A new place waits while a password change holds the gate, unless this thread already has one.
  // Otherwise a nested write would deadlock: the change waits for the outer place to be given up,
  // and the outer place could not end until the change did.
  if (places_held_here == 0) db.gate_changed_.wait(guard, [&] { return !db.held_; });
  // places_ counts this Database's places over all threads, places_held_here this thread's own;
  // SealedWriteHold compares the two.
  ++db.places_;
  ++places_held_here;
}

// Must run on the thread that took the place, since the second count is per thread.
Database::SealedWritePlace::~SealedWritePlace() {
  {
    std::lock_guard guard(db_->gate_mutex_);
    --db_->places_;
    --places_held_here;
  }
  // Places and holds wait on the same condition variable for different reasons, so all waiters are
  // woken and each checks its own condition.
  db_->gate_changed_.notify_all();
}

Database::SealedWriteHold::SealedWriteHold(const Database& db) : db_(&db) {
  std::unique_lock guard(db.gate_mutex_);
  // One change holds at a time; a place of this very thread is not waited for.
  db.gate_changed_.wait(guard, [&] { return !db.held_; });
  // Set before the second wait, so that threads without a place stop entering and the count can
  // drain. If this thread has one place and two others have one each, places_ is 3, and the wait
  // ends when it has fallen to 1.
  db.held_ = true;
  db.gate_changed_.wait(guard, [&] { return db.places_ <= places_held_here; });
}

// Opens the gate again for waiting writers and for the next change.
Database::SealedWriteHold::~SealedWriteHold() {
  {
    std::lock_guard guard(db_->gate_mutex_);
    db_->held_ = false;
  }
  db_->gate_changed_.notify_all();
}

// Views the same bytes as characters, without conversion or a copy; `data` has to stay alive only
// for the call.
utils::EncryptedText Database::encrypt_data(const Blob& data) {
  return encrypt_data(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

// Gives the snapshot that one sealing works with, or throws CryptoError when no Crypto is set.
// Where the state has no machine identifier, it tries the one in the settings table and installs
// it for later calls.
std::shared_ptr<const CryptoState> Database::sealing_state() {
  auto state = crypto_state();
  if (!state->crypto_instance) {
    log().error("{}", kCryptoNotSet);
    throw CryptoError(kCryptoNotSet);
  }
  if (!state->machine_id_str || state->machine_id_str->empty()) {
    // Values sealed before the identifier was passed in are keyed to the stored one.
    try {
      // crypto_mutex_ is not held during the query, so other threads can read or replace the state
      // meanwhile. That is why the state is compared again before the update is installed.
      auto cursor = execute_query("SELECT value FROM settings WHERE key = 'machine_id'");
      if (auto row = cursor.fetchone()) {
        auto stored = (*row)["value"].opt_text();
        // The same password: the generation stays, so no writer seals again for it.
        auto updated = std::make_shared<const CryptoState>(
            CryptoState{state->password, stored, state->crypto_instance, state->generation});
        {
          std::lock_guard guard(crypto_mutex_);
          // A set_crypto that ran meanwhile wins over this fall-back.
          if (crypto_ == state) crypto_ = updated;
        }
        // This call goes on with the updated snapshot even if another state was installed
        // meanwhile, so its password, identifier and Crypto still belong together.
        state = updated;
      }
    } catch (...) {
      // The look-up is a best effort; sealing goes on with the identifier as it is.
    }
  }
  return state;
}

utils::EncryptedText Database::encrypt_data(std::string_view data) {
  // Outside the try, so the CryptoError for a missing Crypto reaches the caller without the
  // "Failed to encrypt data" prefix. The one snapshot supplies both password and identifier, so a
  // concurrent change cannot mix old and new.
  const auto state = sealing_state();
  try {
    return utils::encrypt_text(data, password_of(*state), state->machine_id_str);
  } catch (const std::exception& e) {
    log().error("Error encrypting data: {}", utils::log_text(e.what()));
    detail::log_trace(log(), "Database::encrypt_data", e);
    throw CryptoError(std::string("Failed to encrypt data: ") + e.what());
  }
}

std::vector<utils::EncryptedText> Database::encrypt_data_batch(std::span<const std::string> texts) {
  // An empty batch returns before the state is looked at, so it succeeds even when no Crypto is
  // set.
  if (texts.empty()) return {};
  // One snapshot covers the whole batch: a password change in the middle cannot leave its values
  // sealed under different passwords.
  const auto state = sealing_state();
  try {
    return utils::encrypt_text_batch(texts, password_of(*state), state->machine_id_str);
  } catch (const std::exception& e) {
    log().error("Error encrypting data: {}", utils::log_text(e.what()));
    detail::log_trace(log(), "Database::encrypt_data", e);
    throw CryptoError(std::string("Failed to encrypt data: ") + e.what());
  }
}

// Opens one value for decrypt_data and decrypt_data_batch. `key` must be derived from this value's
// salt and from the password in `state`; it is null when the value has no payload. A failure is
// logged and leaves as CryptoError.
std::string Database::open_data(const CryptoState& state, const SealedData& value, const utils::Crypto* key) {
  try {
    // Thrown inside the try, so a missing payload is logged and reported like any other failure to
    // open.
    if (!value.encrypted_data || !key) throw std::invalid_argument("no encrypted data given");
    // The envelope needs both a wrapped key and a salt. If either is absent or empty, the direct
    // form is tried at once.
    if (value.user_encrypted_key && !value.user_encrypted_key->empty() && value.user_salt &&
        !value.user_salt->empty()) {
      // The envelope, opened with the key derived already: the password is not copied.
      try {
        // Thrown inside the inner try, so an empty password leads on to the direct form and does
        // not end the call.
        if (password_of(state).empty()) throw utils::CryptoFailure("Password is required for decryption");
        utils::EncryptedPackage package{*value.encrypted_data, *value.user_encrypted_key, {}, *value.user_salt};
        return opened_text(utils::decrypt_envelope_with_key(package, *key));
      } catch (const std::exception& e) {
        // Not yet an error, hence the debug level. An envelope that opens but holds invalid UTF-8
        // also lands here, because opened_text runs in the same try.
        log().debug("Envelope decryption failed (will fall back): Envelope decryption failed: {}",
                    utils::log_text(e.what()));
      }
    }
    // The direct form: a token straight under the password key of the salt.
    return opened_text(key->decrypt(*value.encrypted_data));
  } catch (const std::exception& e) {
    log().error("Error decrypting data: {}", utils::log_text(e.what()));
    detail::log_trace(log(), "Database::decrypt_data", e);
    throw CryptoError(std::string("Failed to decrypt data: ") + e.what());
  }
}

std::string Database::decrypt_data(const std::optional<Blob>& encrypted_data, const std::optional<Blob>& user_salt,
                                   const std::optional<Blob>& user_encrypted_key,
                                   const std::optional<Blob>& support_encrypted_key) {
  if (before_open_step_) before_open_step_();
  // One snapshot serves for both the key derivation and the opening, so a password switched in
  // between does not affect this call.
  auto state = crypto_state();
  if (!state->crypto_instance) {
    log().error("{}", kCryptoNotSet);
    throw CryptoError(kCryptoNotSet);
  }
  const SealedData value{encrypted_data, user_salt, user_encrypted_key, support_encrypted_key};
  std::optional<utils::Crypto> key;
  try {
    // One derivation serves both forms: the envelope and the direct token share the salt's key.
    if (encrypted_data)
      key.emplace(utils::Crypto::create_crypto_from_salt(password_of(*state), state->machine_id_str,
                                                         user_salt.value_or(utils::Bytes{})));
  } catch (const std::exception& e) {
    log().error("Error decrypting data: {}", utils::log_text(e.what()));
    detail::log_trace(log(), "Database::decrypt_data", e);
    throw CryptoError(std::string("Failed to decrypt data: ") + e.what());
  }
  return open_data(*state, value, key ? &*key : nullptr);
}

// Results stand at the index of their value, each with either a text or a stored exception, so one
// bad value does not stop the rest. `logs` must be empty or have at least one entry per value,
// since it is indexed by the same number.
std::vector<OpenedData> Database::decrypt_data_batch(std::span<const SealedData> values,
                                                     std::span<utils::HeldLog> logs) {
  std::vector<OpenedData> out(values.size());
  // Runs `fn` under the value's own held log when there is one, so that log lines can be kept
  // apart by value.
  auto in_log = [&](std::size_t i, auto&& fn) {
    if (logs.empty()) {
      fn();
    } else {
      logs[i].hold(fn);
    }
  };
  // For a failure of the shared key derivation: every value gets its own log entry and exception,
  // including those without a payload.
  auto fail_all = [&](const std::exception& e) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      in_log(i, [&] {
        log().error("Error decrypting data: {}", utils::log_text(e.what()));
        detail::log_trace(log(), "Database::decrypt_data", e);
      });
      out[i].error = std::make_exception_ptr(CryptoError(std::string("Failed to decrypt data: ") + e.what()));
    }
  };
  const auto state = crypto_state();
  if (!state->crypto_instance) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      in_log(i, [&] { log().error("{}", kCryptoNotSet); });
      out[i].error = std::make_exception_ptr(CryptoError(kCryptoNotSet));
    }
    return out;
  }
  // One entry per value with a payload, so this list can be shorter than `values`; `keyed` holds
  // the way back to the original index.
  std::vector<utils::Bytes> salts;
  std::vector<std::size_t> keyed;  // values with a payload, in order: one key each
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!values[i].encrypted_data) continue;
    keyed.push_back(i);
    salts.push_back(values[i].user_salt.value_or(utils::Bytes{}));
  }
  std::vector<utils::Crypto> keys;
  try {
    keys = utils::Crypto::create_crypto_batch(password_of(*state), state->machine_id_str, std::move(salts));
  } catch (const std::exception& e) {
    fail_all(e);
    return out;
  }
  // `k` advances only when value `i` is the next keyed one. If values 0 and 2 have payloads and 1
  // has none, keyed is {0, 2}: value 0 takes keys[0], value 1 gets a null key and hence an error,
  // and value 2 takes keys[1].
  for (std::size_t i = 0, k = 0; i < values.size(); ++i) {
    const utils::Crypto* key = nullptr;
    if (k < keyed.size() && keyed[k] == i) key = &keys[k++];
    // The exception is caught inside the logged call, so it ends up in this value's result and the
    // loop goes on.
    in_log(i, [&] {
      try {
        out[i].text = open_data(*state, values[i], key);
      } catch (...) {
        out[i].error = std::current_exception();
      }
    });
  }
  return out;
}

// ---- statements ----

void Database::mark_deletions(std::string_view query) {
  try {
    std::size_t i = 0;
    while (i < query.size() && is_space(query[i])) ++i;
    // Takes the first six characters in upper case, enough for both words tested. "  delete from
    // jobs" gives "DELETE" and "drop table x" gives "DROP T". The flag is only ever set here, so a
    // later SELECT does not undo it.
    std::string head;
    for (std::size_t k = i; k < query.size() && head.size() < 6; ++k)
      head += static_cast<char>(std::toupper(static_cast<unsigned char>(query[k])));
    if (head.starts_with("DELETE") || head.starts_with("DROP ")) had_deletions_.store(true);
  } catch (...) {
    // The mark only arms the compaction; it must never stop a statement.
  }
}

// The mark is made before the statement runs, so a deletion that then fails also counts; the cost
// is a compaction at close that was not needed. The QueryError carries the statement and its
// parameters for the caller.
Cursor Database::execute_query(std::string_view query, const Params& params) {
  mark_deletions(query);
  try {
    return connection::execute_query(db_path_, query, params);
  } catch (const std::exception& e) {
    log().error("Error executing query: {}", utils::log_text(e.what()));
    detail::log_trace(log(), "Database::execute_query", e);
    throw QueryError(std::string("Failed to execute query: ") + e.what(), std::string(query), params);
  }
}

bool Database::execute_transaction(const std::vector<Statement>& queries) {
  for (const auto& [query, params] : queries) {
    mark_deletions(query);
    // The flag covers the whole object, so once it is set the remaining statements need no look.
    if (had_deletions()) break;
  }
  try {
    return connection::execute_transaction(db_path_, queries);
  } catch (const std::exception& e) {
    log().error("Error executing transaction: {}", utils::log_text(e.what()));
    detail::log_trace(log(), "Database::execute_transaction", e);
    throw TransactionError(std::string("Failed to execute transaction: ") + e.what());
  }
}

std::shared_ptr<Connection> Database::get_connection() {
  try {
    return connection::get_connection(db_path_);
  } catch (const std::exception& e) {
    log().error("Error getting connection: {}", utils::log_text(e.what()));
    detail::log_trace(log(), "Database::get_connection", e);
    throw ConnectionError(std::string("Failed to get connection: ") + e.what());
  }
}

bool Database::execute_script(std::string_view script) {
  // Declared outside the try so that the handler can roll back. It is still null there when
  // getting the connection was what failed.
  std::shared_ptr<Connection> conn;
  try {
    conn = get_connection();
    conn->executescript(script);
    conn->commit();
    return true;
  } catch (const std::exception& e) {
    if (conn) conn->rollback();
    log().error("Error executing SQL script: {}", utils::log_text(e.what()));
    detail::log_trace(log(), "Database::execute_script", e);
    // Passes the original exception on, where the neighbouring methods wrap theirs in a type of
    // their own. The method therefore returns true or throws.
    throw;
  }
}

// The lock lasts as long as the returned object. The mutex is recursive, so the thread holding it
// can lock it again without blocking itself.
std::unique_lock<std::recursive_mutex> Database::lock_statements() const {
  return std::unique_lock<std::recursive_mutex>(connection::query_lock());
}

// ---- backup and close ----

BackupResult Database::backup_database(const std::optional<std::string>& backup_path) {
  // Failures derived from std::exception come back as {false, message}, so callers must check the
  // result. On success the second part is the path of the copy.
  try {
    const std::string& db_path = get_db_path();
    const std::string name = connection::backup_file_name(db_path);
    std::string target;
    if (backup_path && !backup_path->empty()) {
      // A chosen place is absolute, and the copy never goes through a link or onto a device.
      target = utils::write_target_in(*backup_path, name);
    } else {
      // With no place chosen, the copy goes into the database's own directory.
      target = (fs::path(db_path).parent_path() / name).string();
    }
    // Closing comes before copying, so this path's connection is not open on the file during the
    // copy, and after deletions the file is compacted first. If closing throws, no copy is
    // attempted.
    close();
    connection::copy_database(db_path, target);
    log().info("Created database backup: {}", utils::log_safe(target));
    (void)get_connection();
    return {true, target};
  } catch (const std::exception& e) {
    std::string message = std::string("Error creating database backup: ") + e.what();
    log().error("{}", utils::log_text(message));
    detail::log_trace(log(), "Database::backup_database", e);
    return {false, message};
  }
}

// After deletions the file is compacted before its connection is closed. Problems in the
// compaction are logged as warnings or ignored; only a failure outside it becomes a
// ConnectionError.
void Database::close() {
  log().info("Closing database connection in thread {}", current_thread_id());
  try {
    if (had_deletions() && !db_path_.empty()) {
      try {
        log().info("Detected deletions this session; attempting VACUUM to shrink DB");
        auto conn = get_connection();
        // Writes the write-ahead log back into the database file and truncates it. A failure is
        // ignored, and VACUUM is tried all the same.
        try {
          (void)conn->execute("PRAGMA wal_checkpoint(TRUNCATE)");
        } catch (...) {
        }
        // Rebuilds the file without the pages that deletions left free. SQLite refuses this while
        // a transaction is open on the connection, and the close then goes on with the file at its
        // old size.
        try {
          (void)conn->execute("VACUUM");
        } catch (const SqliteError& e) {
          if (e.operational()) log().warn("VACUUM skipped/failed: {}", utils::log_text(e.what()));
          else log().warn("VACUUM encountered an error: {}", utils::log_text(e.what()));
        } catch (const std::exception& e) {
          log().warn("VACUUM encountered an error: {}", utils::log_text(e.what()));
        }
        try {
          conn->commit();
        } catch (...) {
        }
      } catch (const std::exception& e) {
        log().warn("VACUUM pre-close step failed: {}", utils::log_text(e.what()));
      }
    }
    // Stands outside the compaction's own try, so a failed compaction does not keep the connection
    // open.
    connection::close_connection(db_path_);
  } catch (const std::exception& e) {
    log().error("Error closing connection: {}", utils::log_text(e.what()));
    detail::log_trace(log(), "Database::close", e);
    throw ConnectionError(std::string("Failed to close connection: ") + e.what());
  }
}

// Unlike close(), this passes no path, so it reaches beyond this object's database, and it does no
// compaction first.
void Database::close_all() {
  log().info("Closing all database connections in thread {}", current_thread_id());
  try {
    connection::close_all_connections();
  } catch (const std::exception& e) {
    log().error("Error closing all connections: {}", utils::log_text(e.what()));
    detail::log_trace(log(), "Database::close_all", e);
    throw ConnectionError(std::string("Failed to close all connections: ") + e.what());
  }
}

}  // namespace quorvane::core::db
