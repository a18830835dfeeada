// The Database object: the one road from the stores to the SQLite file, with its schema,
// its field-encryption hooks, statements, backup and close.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <span>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/connection.h"
#include "core/db/exceptions.h"
#include "core/db/value.h"
#include "utils/crypto.h"
#include "utils/log.h"
#include "utils/secret_text.h"

namespace quorvane::core::db {

// The stores the factory attaches (their own issues). Each is built as `Store(Database&)`
// and keeps a public non-owning `Database* db` (see factory.h).
class UserOperations;
class VendorRepository;
class JobOperations;
class SettingsOperations;
class MigrationManager;
struct DatabaseTesting;

// The encryption state of one Database: replaced whole by set_crypto, never changed in
// place, so a hook reads one consistent snapshot while another thread signs in.
struct CryptoState {
  std::shared_ptr<const utils::SecretText> password;      // the signed-in password; null when none.
                                                          // Shared by the states of one password, never copied
  std::optional<std::string> machine_id_str;              // mixed into every key
  std::shared_ptr<const utils::Crypto> crypto_instance;   // set exactly while encryption is on
  std::uint64_t generation = 0;                           // moves on at every switch; the same
                                                          // generation seals under the same password
};

// The four stored parts of one sealed value, as decrypt_data takes them.
struct SealedData {
  std::optional<Blob> encrypted_data;
  std::optional<Blob> user_salt;
  std::optional<Blob> user_encrypted_key;
  std::optional<Blob> support_encrypted_key;
};

// What decrypt_data gives for one value: the text, or (text absent) the error it throws.
struct OpenedData {
  std::optional<std::string> text;
  std::exception_ptr error;  // a CryptoError; null exactly when text is present
};

// (success, text): on success the text is the backup file's path, else the error message.
struct BackupResult {
  bool success = false;
  std::string message;
};

// Logs "Initializing database module v1.0.0" on the first use of the layer in the process.
void note_database_layer_loaded();

// The database object. It owns no connection: each thread's statements go through that
// thread's own connection to get_db_path(), so one object may serve every thread.
// The field-encryption hooks and other internal operations (encrypt_data, decrypt_data,
// create_tables, had_deletions) are public for the stores; the page never reaches them.
class Database {
 public:
  // db_path nullopt or "" takes utils::constants::DB_PATH() now. Creates the four tables;
  // throws ConnectionError "Failed to initialize database: ..." when it cannot. The password
  // and machine identifier are only stored: encryption stays off until set_crypto.
  explicit Database(std::optional<std::string> db_path = std::nullopt,
                    std::optional<std::string> password = std::nullopt,
                    std::optional<std::string> machine_id_str = std::nullopt);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Stores both values; encryption is on when both are given (empty text counts as given).
  // Building the Crypto may throw; the values are then stored and the old Crypto kept.
  void set_crypto(std::optional<std::string> password, std::optional<std::string> machine_id_str = std::nullopt);
  // The two halves of set_crypto with both values given, for a switch that must happen
  // under the statement lock: the key derivation runs in make_crypto_state, before the
  // lock; switch_crypto only puts the prepared state in place. Make throws as set_crypto does.
  [[nodiscard]] static std::shared_ptr<const CryptoState> make_crypto_state(std::string_view password,
                                                                           std::string machine_id_str);
  void switch_crypto(const std::shared_ptr<const CryptoState>& prepared);
  // Seals `data` into the four stored parts (ciphertext, salt, user key, support key).
  // Throws CryptoError. While the machine identifier is empty it is first looked up in
  // the settings row "machine_id" and kept.
  [[nodiscard]] utils::EncryptedText encrypt_data(std::string_view data);
  [[nodiscard]] utils::EncryptedText encrypt_data(const Blob& data);
  // Opens the four parts (envelope first when a user key is present, then the direct
  // form) and returns the UTF-8 text. Throws CryptoError.
  [[nodiscard]] std::string decrypt_data(const std::optional<Blob>& encrypted_data,
                                         const std::optional<Blob>& user_salt,
                                         const std::optional<Blob>& user_encrypted_key = std::nullopt,
                                         const std::optional<Blob>& support_encrypted_key = std::nullopt);

  // The batch forms, for one group of values on the calling thread (a batch path hands each
  // group to the worker pool): the password keys of the group are derived together in lanes.
  // encrypt_data of each text, in order; throws as encrypt_data does.
  [[nodiscard]] std::vector<utils::EncryptedText> encrypt_data_batch(std::span<const std::string> texts);
  // decrypt_data of each value, in order: its text, or the CryptoError decrypt_data throws.
  // Never throws itself. With `logs` (one per value), each value's lines are held in its own.
  [[nodiscard]] std::vector<OpenedData> decrypt_data_batch(std::span<const SealedData> values,
                                                           std::span<utils::HeldLog> logs = {});

  // One statement, committed before it returns, under the process-wide statement lock.
  // Throws QueryError "Failed to execute query: <engine text>".
  Cursor execute_query(std::string_view query, const Params& params = {});
  // All statements under one commit, or none. Throws TransactionError.
  bool execute_transaction(const std::vector<Statement>& queries);
  // The calling thread's connection. Throws ConnectionError.
  std::shared_ptr<Connection> get_connection();
  // A multi-statement script on the thread's connection, without the statement lock;
  // rolls back and passes the underlying error on when it fails.
  bool execute_script(std::string_view script);
  [[nodiscard]] const std::string& get_db_path() const { return db_path_; }
  // A consistent 0600 copy beside the database (or into `backup_path`: a folder, or a file
  // path used as given). Never throws; refuses a relative `backup_path`, a target that
  // exists and is no regular file, and the database file and its side files.
  BackupResult backup_database(const std::optional<std::string>& backup_path = std::nullopt);
  // Compacts after deletions, then closes the calling thread's connection. Throws ConnectionError.
  void close();
  // Closes every connection of the calling thread. Throws ConnectionError.
  static void close_all();

  // Holds the statement lock across several statements (a read-then-write pair); the lock
  // is re-entrant, so execute_query may run while it is held.
  [[nodiscard]] std::unique_lock<std::recursive_mutex> lock_statements() const;

  // Seals with `seal()` and runs `write(sealed)` under the statement lock, sealing again
  // when the encryption state was switched in between: a password change switches it under
  // the same lock, so nothing sealed under a replaced password is written after the switch.
  // The sealing runs outside the lock; the caller must not hold it. Answers what `write`
  // answers; errors of either pass on.
  template <class Seal, class Write>
  auto write_sealed(Seal&& seal, Write&& write) {
    for (;;) {
      const std::uint64_t generation = crypto_state()->generation;
      auto sealed = seal();
      const SealedWritePlace place = enter_sealed_write();
      auto lock = lock_statements();
      if (crypto_state()->generation == generation) return write(sealed);
    }
  }

  // A sealed write's place from just before it takes the statement lock to the end of its
  // statement. While a password change holds sealed writes back, a new place waits until the
  // change has committed and switched the encryption state (the writer then finds the
  // generation moved and seals again). Take it before the statement lock, never while
  // holding it. A thread that holds a place already never waits for another. Runs the
  // test step before_sealed_write first (base_testing.h).
  class SealedWritePlace {
   public:
    explicit SealedWritePlace(const Database& db);  // waits while a change holds sealed writes back
    ~SealedWritePlace();
    SealedWritePlace(const SealedWritePlace&) = delete;
    SealedWritePlace& operator=(const SealedWritePlace&) = delete;

   private:
    const Database* db_;
  };
  [[nodiscard]] SealedWritePlace enter_sealed_write() const { return SealedWritePlace(*this); }

  // For the last passes of a password change: from here until the hold goes, no sealed write
  // starts its statement, and those that hold a place have ended theirs. Take it without the
  // statement lock held (writers with a place may be waiting for it).
  class SealedWriteHold {
   public:
    explicit SealedWriteHold(const Database& db);  // waits for the places taken before it to end
    ~SealedWriteHold();
    SealedWriteHold(const SealedWriteHold&) = delete;
    SealedWriteHold& operator=(const SealedWriteHold&) = delete;

   private:
    const Database* db_;
  };

  // The current encryption snapshot and its parts (safe from any thread).
  [[nodiscard]] std::shared_ptr<const CryptoState> crypto_state() const;
  // Runs `use` with the signed-in password borrowed for the length of the call (nullptr when
  // none is set) and answers what it answers. The text stays in its one holder: keep no copy.
  template <class Use>
  decltype(auto) with_password(Use&& use) const {
    const auto state = crypto_state();  // keeps the holder alive through the call
    const std::string* password = state->password ? &state->password->text() : nullptr;
    return std::forward<Use>(use)(password);
  }
  [[nodiscard]] std::optional<std::string> machine_id_str() const;
  [[nodiscard]] std::shared_ptr<const utils::Crypto> crypto_instance() const;
  // True once a statement beginning with DELETE or "DROP " went through this object.
  [[nodiscard]] bool had_deletions() const { return had_deletions_.load(); }
  // The constructing thread (log lines only).
  [[nodiscard]] std::uint64_t thread_id() const { return thread_id_; }

  // Attached by the factory after construction (empty until then; never read here).
  std::shared_ptr<UserOperations> users;
  std::shared_ptr<VendorRepository> vendors;
  std::shared_ptr<JobOperations> jobs;
  std::shared_ptr<SettingsOperations> settings;
  std::shared_ptr<MigrationManager> migration_manager;
  bool migrations_run = false;  // the factory's record of a successful migration check

 private:
  friend struct DatabaseTesting;

  void create_tables();
  void mark_deletions(std::string_view query);
  void replace_crypto_state(std::shared_ptr<const CryptoState> state);
  // The snapshot to seal under, the machine identifier looked up first when it is empty.
  std::shared_ptr<const CryptoState> sealing_state();
  // decrypt_data's opening of one value with `key`, the password key of its salt (null only
  // for a value without a payload, which fails).
  std::string open_data(const CryptoState& state, const SealedData& value, const utils::Crypto* key);

  const std::string db_path_;                 // fixed at construction, possibly "" (then every statement fails)
  const std::uint64_t thread_id_;             // constructing thread
  std::atomic<bool> had_deletions_{false};    // only ever goes false -> true
  mutable std::mutex crypto_mutex_;           // guards the pointer crypto_ only, never held while sealing
  std::shared_ptr<const CryptoState> crypto_; // never null; its generation only grows

  // The gate between sealed writes and the end of a password change (SealedWritePlace,
  // SealedWriteHold), guarded by gate_mutex_.
  mutable std::mutex gate_mutex_;
  mutable std::condition_variable gate_changed_;
  mutable std::size_t places_ = 0;  // sealed writes between their place and the end of their statement
  mutable bool held_ = false;       // a password change holds new places back

  // Test steps (set through DatabaseTesting before the threads that pass them start; empty
  // in the program).
  std::function<void()> before_sealed_write_step_;  // a sealed write, sealed, about to take its place
  std::function<void()> before_open_step_;          // decrypt_data, before it reads the encryption state
};

}  // namespace quorvane::core::db
