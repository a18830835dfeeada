// The vendor cache: its state, lookups, listing, writes, store hook and background loading.
#include "core/db/repositories/vendor/vendor_cache.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "core/db/base.h"
#include "core/db/repositories/vendor/vendor_cache_testing.h"
#include "core/db/repositories/vendor/vendor_crypto_service.h"
#include "core/db/repositories/vendor/vendor_loader.h"
#include "core/db/repositories/vendor/vendor_query_repository.h"
#include "core/db/repositories/vendor/vendor_records.h"
#include "utils/log.h"
#include "utils/page_values.h"
#include "utils/pbkdf2_batch.h"
#include "utils/worker_pool.h"
#include "utils/text.h"

namespace quorvane::core::db {

namespace {

spdlog::logger& log() {
  static auto* logger =
      new std::shared_ptr<spdlog::logger>(utils::get_logger("core.db.repositories.vendor.vendor_cache"));
  return **logger;
}

// The one lock of every cache instance; never destroyed, so threads may use it until exit.
std::recursive_mutex& cache_lock() {
  static auto* lock = new std::recursive_mutex();
  return *lock;
}

using Lock = std::unique_lock<std::recursive_mutex>;

// Progress callbacks are called by one thread at a time (re-entrant: a callback may report).
std::recursive_mutex& delivery_lock() {
  static auto* lock = new std::recursive_mutex();
  return *lock;
}

constexpr std::int64_t kPreloadCount = 20;
constexpr std::size_t kListingLimit = 10000;           // the legacy method's one listing
constexpr std::int64_t kLegacyProgressStep = 50;       // a report, and the lock given up, every 50th vendor
constexpr auto kLegacyPause = std::chrono::milliseconds(10);

std::mutex& hook_mutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}
std::function<void(std::string_view)>& step_hook() {
  static auto* hook = new std::function<void(std::string_view)>();
  return *hook;
}
void step(std::string_view name) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard guard(hook_mutex());
    hook = step_hook();
  }
  if (hook) hook(name);
}

std::atomic<bool> wipe_watched{false};  // a wipe hook is set: only then is its lock taken
std::function<void(const Json&)>& wipe_hook() {
  static auto* hook = new std::function<void(const Json&)>();
  return *hook;
}

// Frees a record the cache made, its opened bank numbers wiped first.
struct WipeOnRelease {
  void operator()(const Json* record) const noexcept {
    // Made non-const by make_record: writing to it here is allowed.
    Json* owned = const_cast<Json*>(record);
    wipe_vendor_record(*owned);
    if (wipe_watched.load(std::memory_order_acquire)) {
      std::function<void(const Json&)> hook;
      {
        std::lock_guard guard(hook_mutex());
        hook = wipe_hook();
      }
      if (hook) hook(*owned);
    }
    delete owned;
  }
};

// Every record the cache keeps or hands out is made here, so each is wiped when let go.
CachedVendor make_record(Json record) { return CachedVendor(new Json(std::move(record)), WipeOnRelease{}); }

std::string shown(const Json& value) { return utils::log_safe(utils::page::text_form(value)); }

std::int64_t id_of(const Json& record) {
  auto it = record.find("id");
  if (it == record.end()) throw std::invalid_argument("record has no id");
  auto id = store::row_id(*it);
  if (!id) throw std::invalid_argument("invalid vendor ID: " + shown(*it));
  return *id;
}

const std::string& name_of(const Json& record) {
  auto it = record.find("name");
  if (it == record.end()) throw std::invalid_argument("record has no name");
  if (!it->is_string()) throw std::invalid_argument("vendor name is not text");
  return it->get_ref<const std::string&>();
}

// The caller's record, copied, with its id as an integer.
CachedVendor copy_with_id(const Json& record, std::int64_t id) {
  Json copy = record;
  copy["id"] = id;
  return make_record(std::move(copy));
}

// The bank numbers of an opened record, when it was opened from the package of `row`: every
// sealing draws a new salt and data key, so equal key material is the same package. A record
// with no number at all did not open (or came from a preload) and tells nothing.
std::optional<BankNumbers> numbers_of_same_package(const Json& record, const Row& row) {
  const Json stored = store::to_record(row);
  for (const char* key : {"account_salt", "account_user_key", "account_support_key"})
    if (record.value(key, Json()) != stored.value(key, Json())) return std::nullopt;
  BankNumbers numbers;
  bool any = false;
  for (auto [key, value] : {std::pair{"account_number", &numbers.account_number},
                            std::pair{"institution_number", &numbers.institution_number},
                            std::pair{"transit_number", &numbers.transit_number}}) {
    auto it = record.find(key);
    if (it == record.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *value = it->get<std::string>();
    any = any || !(*value)->empty();
  }
  if (!any) return std::nullopt;
  return numbers;
}

std::string seconds_since(std::chrono::steady_clock::time_point start) {
  return fmt::format("{:.2f}", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

VendorCache& VendorCache::get_instance() {
  Lock lock(cache_lock());
  static VendorCache* instance = [] {
    auto* made_now = new VendorCache();
    made().store(made_now, std::memory_order_release);
    return made_now;
  }();
  return *instance;
}

VendorCache::VendorCache() = default;

VendorCache::~VendorCache() {
  Lock lock(cache_lock());
  forget_locked();  // an abandoned load stops soon and delivers nothing more
  _idle.wait(lock, [this] { return _running == 0; });
}

void VendorCache::initialize(Database& db) {
  Lock lock(cache_lock());
  _db = &db;
  _loading_progress = {0, 0};
}

bool VendorCache::is_loading() const {
  Lock lock(cache_lock());
  return _is_loading;
}

bool VendorCache::is_loading_complete() const {
  Lock lock(cache_lock());
  return _loading_complete;
}

bool VendorCache::is_loading_complete_for(const Database& db) const {
  Lock lock(cache_lock());
  return _loading_complete && _db == &db;
}

bool VendorCache::is_following(const Database& db) const {
  Lock lock(cache_lock());
  return (_loading_complete || _is_loading) && _db == &db;
}

void VendorCache::register_progress_callback(ProgressCallback callback) {
  Lock lock(cache_lock());
  _progress_callbacks.push_back(std::move(callback));
}

std::pair<std::int64_t, std::int64_t> VendorCache::get_loading_progress() const {
  Lock lock(cache_lock());
  return _loading_progress;
}

bool VendorCache::wait_until_idle(std::chrono::milliseconds timeout) const {
  Lock lock(cache_lock());
  return _idle.wait_for(lock, timeout, [this] { return !_is_loading && _running == 0; });
}

std::uint64_t VendorCache::current_generation() const {
  Lock lock(cache_lock());
  return _generation;
}

void VendorCacheTesting::set_step_hook(std::function<void(std::string_view step)> hook) {
  std::lock_guard guard(hook_mutex());
  step_hook() = std::move(hook);
}

void VendorCacheTesting::set_wipe_hook(std::function<void(const Json& wiped)> hook) {
  std::lock_guard guard(hook_mutex());
  wipe_watched.store(static_cast<bool>(hook), std::memory_order_release);
  wipe_hook() = std::move(hook);
}

void VendorCache::_notify_progress(std::int64_t processed_count, std::int64_t total_count, bool is_complete) {
  deliver(std::nullopt, processed_count, total_count, is_complete);
}

void VendorCache::notify_load_progress(std::uint64_t generation, std::int64_t processed_count,
                                       std::int64_t total_count, bool is_complete) {
  deliver(generation, processed_count, total_count, is_complete);
}

void VendorCache::deliver(std::optional<std::uint64_t> generation, std::int64_t processed_count,
                          std::int64_t total_count, bool is_complete, bool preload) {
  // Never taken with the cache lock held: a callback may use the cache.
  std::lock_guard delivering(delivery_lock());
  std::vector<ProgressCallback> callbacks;
  {
    Lock lock(cache_lock());
    if (generation && *generation != _generation) return;
    if (preload) {
      // The full load's own reports are newer than the preload's: it never overwrites them.
      if (!_is_loading || _load_reported) return;
    } else {
      _load_reported = true;
    }
    _loading_progress = {processed_count, total_count};
    callbacks = _progress_callbacks;
  }
  for (const auto& callback : callbacks) {
    if (generation) {
      Lock lock(cache_lock());
      if (*generation != _generation) return;  // abandoned while an earlier callback ran
    }
    try {
      callback(processed_count, total_count, is_complete);
    } catch (const std::exception& e) {
      log().error("Error in progress callback: {}", e.what());
    } catch (...) {
      log().error("Error in progress callback: unknown error");
    }
  }
}

// ---- state changes -------------------------------------------------------------------

void VendorCache::forget_locked() {
  _vendors_by_id.clear();
  _vendors_by_name.clear();
  _written_during_load.clear();
  _stored_rows.clear();
  _pending.clear();
  ++_generation;
  _loading_complete = false;
  _is_loading = false;
  _idle.notify_all();
}

void VendorCache::clear() {
  Lock lock(cache_lock());
  forget_locked();
}

void VendorCache::store_locked(const CachedVendor& record, std::int64_t id) {
  const std::string& name = name_of(*record);  // throws before anything changes
  if (auto old = _vendors_by_id.find(id); old != _vendors_by_id.end()) {
    // A rename: the old name no longer finds this vendor. An entry there that already holds
    // another vendor (who took the name over) stays.
    auto it = old->second->find("name");
    if (it != old->second->end() && it->is_string() && it->get_ref<const std::string&>() != name) {
      auto by_name = _vendors_by_name.find(it->get_ref<const std::string&>());
      if (by_name != _vendors_by_name.end() && by_name->second == old->second) _vendors_by_name.erase(by_name);
    }
  }
  _vendors_by_id[id] = record;
  _vendors_by_name[name] = record;
  _stored_rows.erase(id);
}

void VendorCache::remove_locked(std::int64_t id) {
  auto it = _vendors_by_id.find(id);
  if (it == _vendors_by_id.end()) return;
  const CachedVendor record = it->second;
  _vendors_by_id.erase(it);
  _stored_rows.erase(id);
  auto name = record->find("name");
  if (name != record->end() && name->is_string()) {
    auto by_name = _vendors_by_name.find(name->get_ref<const std::string&>());
    if (by_name != _vendors_by_name.end() && by_name->second == record) _vendors_by_name.erase(by_name);
  }
}

void VendorCache::note_write_locked(std::int64_t id) {
  if (_is_loading) _written_during_load.insert(id);
}

// ---- lookups -------------------------------------------------------------------------

CachedVendor VendorCache::read_one(Database& db, const Value& key, bool by_name) {
  try {
    auto row = db.execute_query(by_name ? "SELECT * FROM vendors WHERE name = ?" : "SELECT * FROM vendors WHERE id = ?",
                                {key})
                   .fetchone();
    if (!row) {
      if (by_name) log().warn("Vendor with name '{}' not found", utils::log_safe(key.as_text()));
      else log().warn("Vendor with ID {} not found", key.as_int());
      return nullptr;
    }
    return make_record(open_vendor_row(*row, VendorCryptoService(db)));
  } catch (const std::exception& e) {
    if (by_name) log().error("Error getting vendor by name directly from database: {}", e.what());
    else log().error("Error getting vendor directly from database: {}", e.what());
    return nullptr;
  }
}

CachedVendor VendorCache::get_vendor(const Json& vendor_id) {
  const auto id = store::row_id(vendor_id);
  if (!id) {
    log().error("Invalid vendor ID: {}", shown(vendor_id));
    return nullptr;
  }
  Database* db = nullptr;
  {
    Lock lock(cache_lock());
    if (_loading_complete && !_pending.contains(*id)) {
      auto it = _vendors_by_id.find(*id);
      return it == _vendors_by_id.end() ? nullptr : it->second;
    }
    db = _db;
  }
  // The read and the key derivation run without the lock, so other readers go on meanwhile.
  return db ? read_one(*db, Value(*id), false) : nullptr;
}

CachedVendor VendorCache::get_vendor_by_name(const std::string& name) {
  Database* db = nullptr;
  {
    Lock lock(cache_lock());
    if (_loading_complete) {
      auto it = _vendors_by_name.find(name);
      // A vendor being taken in may have just got or given up this name.
      const bool settled = it == _vendors_by_name.end() ? _pending.empty() : !_pending.contains(it->second->at("id").get<std::int64_t>());
      if (settled) return it == _vendors_by_name.end() ? nullptr : it->second;
    }
    db = _db;
  }
  return db ? read_one(*db, Value(name), true) : nullptr;
}

std::vector<CachedVendor> VendorCache::get_vendors(std::int64_t limit, std::int64_t offset) {
  Database* db = nullptr;
  {
    Lock lock(cache_lock());
    if (_loading_complete && _pending.empty()) {
      std::vector<CachedVendor> page;
      const auto skip = static_cast<std::size_t>(std::max<std::int64_t>(offset, 0));
      if (skip >= _vendors_by_id.size() || limit == 0) return page;
      auto it = std::next(_vendors_by_id.rbegin(), static_cast<std::ptrdiff_t>(skip));
      for (; it != _vendors_by_id.rend() && (limit < 0 || std::int64_t(page.size()) < limit); ++it)
        page.push_back(it->second);
      return page;
    }
    db = _db;
  }
  if (!db) return {};
  try {
    auto rows = db->execute_query("SELECT * FROM vendors ORDER BY id DESC LIMIT ? OFFSET ?", {limit, offset}).fetchall();
    VendorCryptoService crypto(*db);
    std::vector<CachedVendor> page(rows.size());
    utils::for_each_lane_group(utils::WorkerPool::shared(), rows.size(), [&](std::size_t begin, std::size_t end) {
      auto records = open_vendor_rows(rows, begin, end, crypto);
      for (std::size_t i = begin; i < end; ++i) page[i] = make_record(std::move(records[i - begin]));
    });
    return page;
  } catch (const std::exception& e) {
    log().error("Error getting vendors directly from database: {}", e.what());
    return {};
  }
}

// ---- direct writes -------------------------------------------------------------------

void VendorCache::add_vendor(const Json& vendor) {
  Lock lock(cache_lock());
  try {
    const std::int64_t id = id_of(vendor);
    auto copy = copy_with_id(vendor, id);
    note_write_locked(id);
    try {
      store_locked(copy, id);
    } catch (const std::invalid_argument&) {
      // Without a usable name the record can still be found by its id.
      remove_locked(id);
      _vendors_by_id[id] = copy;
      throw;
    }
  } catch (const std::exception& e) {
    log().error("Error adding vendor to cache: {}", e.what());
  }
}

void VendorCache::update_vendor(const Json& vendor) {
  Lock lock(cache_lock());
  try {
    const std::int64_t id = id_of(vendor);
    if (!_vendors_by_id.contains(id)) return;
    auto copy = copy_with_id(vendor, id);
    (void)name_of(*_vendors_by_id[id]);
    store_locked(copy, id);
    note_write_locked(id);
  } catch (const std::exception& e) {
    log().error("Error updating vendor in cache: {}", e.what());
  }
}

void VendorCache::delete_vendor(const Json& vendor_id) {
  Lock lock(cache_lock());
  const auto id = store::row_id(vendor_id);
  if (!id) {
    log().error("Invalid vendor ID for deletion: {}", shown(vendor_id));
    return;
  }
  note_write_locked(*id);
  remove_locked(*id);
}

// ---- the store's hook ----------------------------------------------------------------

std::optional<BankNumbers> VendorCache::known_numbers(const Row& row, std::int64_t vendor_id,
                                                      const WrittenBanking* written) const {
  if (!VendorCryptoService::holds_package(row)) return std::nullopt;  // nothing to open
  if (written && written->numbers) {
    // Only while the row holds exactly what the write stored: a later write may have sealed another.
    bool same = true;
    const char* columns[] = {"account_number", "account_salt", "account_user_key", "account_support_key"};
    for (std::size_t i = 0; i < 4 && same; ++i) same = row[columns[i]] == written->parts[i];
    if (same) return opened_form(*written->numbers);
  }
  Lock lock(cache_lock());
  auto it = _vendors_by_id.find(vendor_id);
  if (it == _vendors_by_id.end() || _stored_rows.contains(vendor_id)) return std::nullopt;
  return numbers_of_same_package(*it->second, row);
}

void VendorCache::refresh_vendor(const Database& db, std::int64_t vendor_id, const WrittenBanking* written) {
  std::uint64_t ticket = 0, generation = 0;
  Database* source = nullptr;
  {
    Lock lock(cache_lock());
    if (!(_loading_complete || _is_loading) || _db != &db) return;
    ticket = ++_tickets;
    _pending[vendor_id] = ticket;
    note_write_locked(vendor_id);
    generation = _generation;
    source = _db;
  }
  step("refresh");
  // Read after the write committed: the latest refresh of an id sees every write before it.
  CachedVendor record;
  try {
    auto row = source->execute_query("SELECT * FROM vendors WHERE id = ?", {vendor_id}).fetchone();
    if (row) {
      if (auto numbers = known_numbers(*row, vendor_id, written)) {
        record = make_record(VendorCryptoService::record_with_numbers(*row, numbers));
        wipe_bank_numbers(*numbers);
      } else {
        record = make_record(open_vendor_row(*row, VendorCryptoService(*source)));
      }
    }
  } catch (const std::exception& e) {
    log().error("Error refreshing vendor {} in cache, forgetting every vendor: {}", vendor_id, e.what());
    Lock lock(cache_lock());
    if (_generation == generation) forget_locked();
    return;
  }
  Lock lock(cache_lock());
  if (_generation != generation) return;
  auto it = _pending.find(vendor_id);
  if (it == _pending.end() || it->second != ticket) return;  // a later refresh of it takes over
  _pending.erase(it);
  try {
    if (record) store_locked(record, vendor_id);
    else remove_locked(vendor_id);
  } catch (const std::exception& e) {
    // A row the cache cannot hold (no text name) must not leave an older record behind.
    log().error("Error refreshing vendor {} in cache, forgetting every vendor: {}", vendor_id, e.what());
    forget_locked();
  }
}

// ---- what the loader hands in --------------------------------------------------------

void VendorCache::add_loaded_vendor(const Json& record, std::uint64_t generation) {
  const std::int64_t id = id_of(record);
  (void)name_of(record);
  auto copy = copy_with_id(record, id);
  Lock lock(cache_lock());
  if (generation != _generation || _written_during_load.contains(id)) return;
  store_locked(copy, id);
}

void VendorCache::add_stored_row(const Json& row, std::uint64_t generation) {
  const std::int64_t id = id_of(row);
  (void)name_of(row);
  auto copy = copy_with_id(row, id);
  Lock lock(cache_lock());
  if (generation != _generation || !_is_loading || _written_during_load.contains(id) || _vendors_by_id.contains(id))
    return;
  store_locked(copy, id);
  _stored_rows.insert(id);
}

// ---- background loading --------------------------------------------------------------

void VendorCache::start_background_loading() {
  Lock lock(cache_lock());
  if (_is_loading || _loading_complete) return;
  if (!_db) {
    log().error("Cannot start background loading of vendors: the cache has no database");
    return;
  }
  // Whatever an earlier, failed load left is not trusted: this load starts from nothing.
  forget_locked();
  _is_loading = true;
  _load_reported = false;
  const std::uint64_t generation = _generation;
  try {
    std::vector<void (VendorCache::*)(std::uint64_t)> bodies{&VendorCache::_load_vendors_background};
    if (VendorLoader* loader = VendorLoader::lookup()) {
      loader->initialize(*_db, *this);
      bodies.insert(bodies.begin(), &VendorCache::_preload_critical_vendors);
    } else {
      // The loading thread looks again and loads by the legacy method; nothing preloads.
      log().warn("VendorLoader not available, using legacy loading method");
    }
    for (auto body : bodies) {
      ++_running;
      try {
        // Detached: nothing joins them; _running tells when the last has let go of the cache.
        std::thread([this, body, generation] {
          (this->*body)(generation);
          Lock done(cache_lock());
          --_running;
          _idle.notify_all();
        }).detach();
      } catch (...) {
        --_running;
        throw;
      }
    }
  } catch (...) {
    forget_locked();  // idle again; a thread already started delivers nothing
    throw;
  }
}

void VendorCache::_preload_critical_vendors(std::uint64_t generation) {
  try {
    VendorLoader* loader = VendorLoader::lookup();
    if (!loader) throw std::runtime_error("VendorLoader not available");
    const std::int64_t count = loader->preload_critical_vendors(kPreloadCount, generation, this);
    if (count > 0) deliver(generation, count, count, false, true);
  } catch (const std::exception& e) {
    log().error("Error preloading critical vendors: {}", e.what());
  }
}

void VendorCache::_load_vendors_background(std::uint64_t generation) {
  log().info("Starting background loading of vendors");
  const auto start = std::chrono::steady_clock::now();
  VendorLoader* loader = VendorLoader::lookup();
  if (!loader) {
    const std::string failure = _load_vendors_legacy(generation, start);
    if (!failure.empty()) fail_load(generation, failure);
    return;
  }
  std::string failure;
  LoadResult result;
  try {
    result = loader->load_vendors_parallel(generation, this);
    if (!result.complete) failure = "a batch of vendors could not be loaded";
  } catch (const std::exception& e) {
    failure = e.what();
  }
  {
    Lock lock(cache_lock());
    if (generation != _generation) return;  // cleared or restarted meanwhile: nothing of this load counts
    // A preloaded row is acceptable only while a write of that vendor is being taken in
    // (its lookups read the database until then); any other was missed by the load.
    for (const std::int64_t id : _stored_rows)
      if (failure.empty() && !_pending.contains(id)) failure = "preloaded vendor " + std::to_string(id) + " was not loaded";
    if (failure.empty()) {
      _loading_complete = true;
      _is_loading = false;
      _written_during_load.clear();
      _idle.notify_all();
    }
  }
  if (!failure.empty()) {
    fail_load(generation, failure);
    return;
  }
  notify_load_progress(generation, result.loaded, result.loaded, true);
  log().info("Background loading of {} vendors completed in {} seconds using parallel loader", result.loaded,
             seconds_since(start));
}

std::string VendorCache::_load_vendors_legacy(std::uint64_t generation, std::chrono::steady_clock::time_point start) {
  log().warn("VendorLoader not available, using legacy loading method");
  std::int64_t total = 0;
  try {
    Database* db = nullptr;
    {
      Lock lock(cache_lock());
      if (generation != _generation) return "";
      db = _db;
    }
    if (!db) throw std::runtime_error("the cache has no database");
    // One more than the limit tells whether the listing holds the whole book: a cache marked
    // complete without some vendors would answer "not found" for them.
    const std::vector<Json> listing = VendorQueryRepository(*db).get_vendors(std::int64_t(kListingLimit) + 1);
    if (listing.size() > kListingLimit)
      throw std::runtime_error(fmt::format("more than {} vendors: the legacy method cannot load them all", kListingLimit));
    total = std::int64_t(listing.size());
    std::int64_t processed = 0, skipped = 0;
    step("legacy pass");
    Lock lock(cache_lock());
    for (const Json& record : listing) {
      if (generation != _generation) return "";  // cleared meanwhile: abandoned, silently
      try {
        const std::int64_t id = id_of(record);
        // A vendor written since the load began keeps the record of that write.
        if (!_written_during_load.contains(id)) store_locked(copy_with_id(record, id), id);
      } catch (const std::invalid_argument& e) {
        log().error("Error adding vendor to cache during background loading: {}", e.what());
        ++skipped;
        continue;
      }
      if (++processed % kLegacyProgressStep == 0) {
        lock.unlock();  // the pass holds the lock once: other users of the cache get in here
        notify_load_progress(generation, processed, total);
        std::this_thread::sleep_for(kLegacyPause);
        lock.lock();
      }
    }
    if (generation != _generation) return "";
    if (skipped > 0) return fmt::format("{} of {} vendors could not be loaded", skipped, total);
    _loading_complete = true;
    _is_loading = false;
    _written_during_load.clear();
    _idle.notify_all();
  } catch (const std::exception& e) {
    return e.what();
  }
  notify_load_progress(generation, total, total, true);
  log().info("Background loading of {} vendors completed in {} seconds using legacy method", total,
             seconds_since(start));
  return "";
}

void VendorCache::fail_load(std::uint64_t generation, const std::string& failure) {
  std::uint64_t idle_generation = 0;
  {
    Lock lock(cache_lock());
    if (generation != _generation) return;
    // What this load stored is not trusted: the cache goes back to idle and empty.
    forget_locked();
    idle_generation = _generation;
  }
  log().error("Error loading vendors in background: {}", failure);
  notify_load_progress(idle_generation, 0, 0, true);
}

}  // namespace quorvane::core::db
