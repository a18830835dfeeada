// The process-wide in-memory copy of the vendor book: lookups, listing, writes, the load
// state with its progress, and the background loading that fills it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/db/repositories/base_repository.h"
#include "core/db/repositories/vendor/vendor_cache_access.h"

namespace quorvane::core::db {

class Database;

// The cache is consulted by the vendor store only once a background load has completed for
// the store's own Database; until then, and again after clear(), every read goes to the
// database. Thread-safe: one lock shared by every instance guards all state, and it is never
// held across a statement, a key derivation or a progress callback.
//
// A load is one "generation": clear() and every start begin a new one, and whatever an older
// load still delivers is dropped, so a cleared cache never fills again from a load that began
// before (sign-out, password change). The store reports each write through refresh_vendor;
// while a load runs, such a write wins over any page of that load. Every record's bank
// numbers are wiped when the last holder of the record lets it go (clear, a replacing
// write, or a reader that held it longer).
class VendorCache final : public VendorStoreCache, public VendorLoadTarget {
 public:
  // processed_count, total_count, is_complete. Exceptions it throws are logged and swallowed.
  using ProgressCallback = std::function<void(std::int64_t, std::int64_t, bool)>;

  // The one cache of the process; made on first use, never destroyed. The vendor store
  // finds it through VendorStoreCache::instance() once it is made.
  static VendorCache& get_instance();

  VendorCache();
  ~VendorCache();  // waits for its background threads (the process-wide one lives until exit)
  VendorCache(const VendorCache&) = delete;
  VendorCache& operator=(const VendorCache&) = delete;

  // Borrows `db` (never closed here) and sets the progress back to (0, 0). Records and flags stay.
  void initialize(Database& db);

  // Starts the preload and the full load on two background threads and returns; when the
  // loader lookup finds no loader, only the loading thread, which loads by the legacy method
  // (one listing of at most 10,000 vendors; a longer book, or a record it cannot hold, leaves
  // the cache idle rather than complete without some vendors). Does nothing while a load runs
  // or after one completed. Without a Database (no initialize) it logs an
  // error and stays idle; a start that fails leaves the cache idle and passes the error on.
  void start_background_loading();

  [[nodiscard]] bool is_loading() const;
  [[nodiscard]] bool is_loading_complete() const;
  // Complete, and loaded from this very Database: the vendor store's test before it trusts the cache.
  [[nodiscard]] bool is_loading_complete_for(const Database& db) const override;
  void register_progress_callback(ProgressCallback callback);
  // The pair of the latest notification; (0, 0) after initialize.
  [[nodiscard]] std::pair<std::int64_t, std::int64_t> get_loading_progress() const;
  // Blocks until no load runs and every background thread has ended (its last line logged);
  // false when `timeout` passed first.
  [[nodiscard]] bool wait_until_idle(std::chrono::milliseconds timeout) const;

  // Lookups: from the records once complete, else read from the database and not kept. A
  // vendor whose write is still being taken in is read from the database as well. The id is
  // read as the store's "id = ?" matches it (store::row_id: 12, 12.0, " 12", "12.0"); anything
  // else (12.5, "12a", null, a flag) logs "Invalid vendor ID: ..." and answers null. Null also for no vendor, no Database, or a
  // failed read (logged).
  [[nodiscard]] CachedVendor get_vendor(const Json& vendor_id) override;
  [[nodiscard]] CachedVendor get_vendor_by_name(const std::string& name) override;
  // Highest id first, `limit` records from position `offset` (a negative limit: all; a
  // negative offset: 0). Read from the database while not complete; empty on failure.
  [[nodiscard]] std::vector<CachedVendor> get_vendors(std::int64_t limit = 100, std::int64_t offset = 0) override;

  // Direct writes of a record (at least `id` and `name`; copied, `id` stored as an integer).
  // A renamed vendor leaves no entry under its old name. Failures are logged, never thrown.
  void add_vendor(const Json& vendor);
  void update_vendor(const Json& vendor);  // only for an id already cached
  void delete_vendor(const Json& vendor_id);

  // Forgets every record and returns to idle; a load still running is abandoned. Called at
  // sign-out and at a password change.
  void clear();

  // The store's hook after a write of `vendor_id` through `db` committed: while the cache
  // loads or is complete for `db`, the row is read again and its record replaced or removed.
  // Its package is opened only when no number is known for it: `written` (what the write
  // sealed, when the row still holds exactly that package) or the cache's own opened record
  // of the same package (a write that kept it) spare the key derivation. If that read fails,
  // the cache forgets everything and goes idle. Never throws.
  void refresh_vendor(const Database& db, std::int64_t vendor_id, const WrittenBanking* written = nullptr) override;
  // True while the cache takes in the writes made through `db` (loading or complete).
  [[nodiscard]] bool is_following(const Database& db) const override;

  // What the loader hands in. Each is dropped when `generation` is no longer the current one.
  [[nodiscard]] std::uint64_t current_generation() const override;
  // An opened record of a full-load page; a vendor written during the load keeps the record
  // of that write. Throws for a record without an integer id or a text name.
  void add_loaded_vendor(const Json& record, std::uint64_t generation) override;
  // A stored row of the preload: kept only where no record is, and never counted as loaded.
  void add_stored_row(const Json& row, std::uint64_t generation) override;

  // Stores the pair and calls every callback, outside the lock.
  void _notify_progress(std::int64_t processed_count, std::int64_t total_count, bool is_complete = false);
  // The same for a load of `generation`: dropped once that load is abandoned, and a callback
  // not yet called when it is abandoned is not called. Reports are delivered one at a time,
  // so a listener never hears an abandoned load after a newer one.
  void notify_load_progress(std::uint64_t generation, std::int64_t processed_count, std::int64_t total_count,
                            bool is_complete = false) override;

 private:
  void _preload_critical_vendors(std::uint64_t generation);
  void _load_vendors_background(std::uint64_t generation);
  // The load without the loader: one listing of the store copied into both maps under the
  // lock, reporting every 50th vendor with the lock given up. Returns the failure, or "".
  std::string _load_vendors_legacy(std::uint64_t generation, std::chrono::steady_clock::time_point start);
  // Delivers a report unless `generation` is given and no longer current; `preload` drops it
  // once the full load has reported.
  void deliver(std::optional<std::uint64_t> generation, std::int64_t processed_count, std::int64_t total_count,
               bool is_complete, bool preload = false);
  // Back to idle after a failed load of `generation`, with the failure logged and reported.
  void fail_load(std::uint64_t generation, const std::string& failure);
  // A fall-back read of one vendor; `by_name` picks the key.
  [[nodiscard]] CachedVendor read_one(Database& db, const Value& key, bool by_name);
  // The numbers of the package in `row` that need no opening: from `written`, or from the
  // cached opened record of `vendor_id` when it was opened from the same package.
  [[nodiscard]] std::optional<BankNumbers> known_numbers(const Row& row, std::int64_t vendor_id,
                                                         const WrittenBanking* written) const;
  // Puts `record` under its id and name, dropping the entry of its old name. Lock held.
  void store_locked(const CachedVendor& record, std::int64_t id);
  void remove_locked(std::int64_t id);
  void forget_locked();  // maps and load bookkeeping emptied, a new generation, flags idle
  void note_write_locked(std::int64_t id);

  std::map<std::int64_t, CachedVendor> _vendors_by_id;              // key == the record's integer "id"
  std::unordered_map<std::string, CachedVendor> _vendors_by_name;   // each value is also in _vendors_by_id
  bool _is_loading = false;                                         // a load of _generation runs
  bool _loading_complete = false;                                   // never true together with _is_loading
  Database* _db = nullptr;                                          // borrowed; set by initialize
  std::pair<std::int64_t, std::int64_t> _loading_progress{0, 0};    // of the latest notification
  std::vector<ProgressCallback> _progress_callbacks;                // append only
  std::uint64_t _generation = 0;                                    // bumped by clear and by each start
  bool _load_reported = false;                                      // the full load has reported this generation
  std::set<std::int64_t> _written_during_load;                      // written while loading: pages skip them
  std::set<std::int64_t> _stored_rows;                              // ids whose entry is a preloaded stored row
  std::unordered_map<std::int64_t, std::uint64_t> _pending;         // id -> ticket of its latest refresh
  std::uint64_t _tickets = 0;                                       // last ticket handed out
  int _running = 0;                                                 // background threads (detached) not yet ended
  mutable std::condition_variable_any _idle;                        // signalled when _is_loading or _running drops
};

}  // namespace quorvane::core::db
