// Vendor reads: record building, look-ups, the listing and the count.
#include "core/db/repositories/vendor/vendor_query_repository.h"

#include <algorithm>
#include <set>

#include "core/db/base.h"
#include "core/db/exceptions.h"
#include "core/db/store.h"
#include "core/db/repositories/vendor/vendor_cache_access.h"
#include "utils/log.h"
#include "utils/page_values.h"
#include "utils/pbkdf2_batch.h"
#include "utils/text.h"
#include "utils/worker_pool.h"

namespace quorvane::core::db {

namespace {

// Vendor rows are read from the database and turned into JSON records whose bank fields hold the
// opened numbers. The two single look-ups and the plain listing first ask the cache, once it has
// finished loading for this Database; otherwise they run SQL and pass each row to build_record.
// Where several rows are read, open_packages opens their sealed packages on a worker pool and
// holds the log lines, which build_record releases record by record. The raw-row and name-map
// reads bypass the cache and open nothing. Database failures are logged and rethrown as
// QueryError.
spdlog::logger& log() {
  // The pointer is never deleted, so the logger handle stays valid for code that still logs while
  // statics are being destroyed.
  static auto* logger =
      new std::shared_ptr<spdlog::logger>(utils::get_logger("core.db.repositories.vendor.vendor_query_repository"));
  return **logger;
}

// The search over the five plain columns; the pattern's wildcards are escaped, so the text
// matches as typed.
const std::string& filter_sql() {
  // Built once, on the first call. Each column adds one placeholder, so the number of columns here
  // must equal the number of copies filter_params makes.
  static const std::string sql = [] {
    std::string out = "WHERE ";
    const char* columns[] = {"name", "IFNULL(email,'')", "IFNULL(contact_name,'')", "IFNULL(transit_number,'')",
                             "IFNULL(institution_number,'')"};
    for (const char* column : columns) {
      // Six is the length of "WHERE ", so the first column gets no OR in front and each later one
      // does.
      if (out.size() > 6) out += " OR ";
      out += "LOWER(";
      out += column;
      out += ") LIKE ?";
      out += store::kLikeEscape;
    }
    return out;
  }();
  return sql;
}

// The first text of a pair is the accepted sort key, the second the column name. The second is
// pasted into the SQL unbound, so it must stay a fixed identifier. The size 5 is also part of the
// return type of sort_columns.
const std::array<std::pair<std::string_view, std::string_view>, 5> kSortColumns{{
    {"id", "id"},
    {"name", "name"},
    {"email", "email"},
    {"institution_number", "institution_number"},
    {"transit_number", "transit_number"},
}};

// Five copies of the search pattern, or nothing without a search.
Params filter_params(const std::optional<std::string>& pattern) {
  // Without a pattern the list is empty, matching a statement that has no WHERE clause.
  return pattern ? Params(5, Value(*pattern)) : Params{};
}

std::string name_subject(const std::string& name) { return "vendor with name '" + utils::log_safe(name) + "'"; }

// Null, bytes and text that is empty once stripped count as blank. Other kinds do not, so a
// numeric 0 counts as a value.
bool is_blank(const Json& value) {
  if (value.is_null() || value.is_binary()) return true;
  if (value.is_string()) return store::strip(value.get_ref<const std::string&>()).empty();
  return false;
}

}  // namespace

// The crypto service keeps a Database reference of its own. Without this callback it would go on
// using the old Database after the repository is re-pointed. The callback holds this object's
// address.
VendorQueryRepository::VendorQueryRepository(Database& db) : BaseRepository(db), crypto_service(db) {
  this->db.on_repoint([this](Database* to) { crypto_service.db = to; });
}

const std::array<std::pair<std::string_view, std::string_view>, 5>& VendorQueryRepository::sort_columns() {
  return kSortColumns;
}

// One blank or absent number is enough: an account and an institution number with a null transit
// number still give true.
bool VendorQueryRepository::is_missing_banking(const Json& record) {
  for (const char* key : {"account_number", "institution_number", "transit_number"}) {
    auto it = record.find(key);
    if (it == record.end() || is_blank(*it)) return true;
  }
  return false;
}

utils::WorkerPool& VendorQueryRepository::workers() const { return pool ? *pool : utils::WorkerPool::shared(); }

// The result has one slot per row, in row order. A null row or one without a package leaves its
// slot empty, while a package that fails to open fills it with three absent numbers. For a sealed
// row, a null and another sealed row, `sealed` is {0, 2} and slot 1 stays empty.
std::vector<std::optional<OpenedPackage>> VendorQueryRepository::open_packages(const std::vector<const Row*>& rows,
                                                                              utils::WorkerPool& workers) const {
  std::vector<std::size_t> sealed;  // rows that hold a package
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i] && VendorCryptoService::holds_package(*rows[i])) sealed.push_back(i);
  std::vector<std::optional<OpenedPackage>> opened(rows.size());
  // The slots are made before the tasks start, so each task writes only to elements of its own and
  // the vector never changes while they run.
  for (std::size_t i : sealed) opened[i].emplace();
  // Each task derives the keys of a group together and touches no connection; each package's
  // lines wait for its record.
  utils::for_each_lane_group(workers, sealed.size(), [&](std::size_t begin, std::size_t end) {
    std::vector<SealedData> packages;
    std::vector<utils::HeldLog> logs(end - begin);
    // The range counts positions in `sealed`, not rows: with `sealed` {0, 2}, k = 1 reads rows[2].
    // The group's own vectors start at 0, hence k - begin below.
    for (std::size_t k = begin; k < end; ++k) packages.push_back(VendorCryptoService::package_of(*rows[sealed[k]]));
    auto numbers = crypto_service.open_banking_packages(packages, logs);
    for (std::size_t k = begin; k < end; ++k) {
      OpenedPackage& out = *opened[sealed[k]];
      // A package that did not open becomes three absent numbers, the same answer
      // decrypt_banking_package gives, so build_record need not tell the two paths apart.
      out.numbers = std::move(numbers[k - begin]).value_or(BankNumbers{});
      out.log = std::move(logs[k - begin]);
    }
  });
  return opened;
}

// `subject` serves only the log lines. With a filled `opened` slot the package is not opened
// again; with a null pointer or an empty slot it is opened here on the calling thread.
Json VendorQueryRepository::build_record(const Row& row, const std::string& subject, bool in_batch,
                                         std::optional<OpenedPackage>* opened) const {
  log().info("Processing banking data for {}{}", subject, in_batch ? " in get_vendors batch" : "");
  std::optional<BankNumbers> numbers;
  if (VendorCryptoService::holds_package(row)) {
    log().info("Found encrypted banking data for {}", subject);
    if (opened && *opened) {
      (*opened)->log.release();
      // BankNumbers declares a destructor and so has no implicit move: this makes a copy, and the
      // slot's own numbers are wiped when the slot is destroyed.
      numbers = std::move((*opened)->numbers);
    } else {
      numbers = crypto_service.decrypt_banking_package(
          row["account_number"].opt_bytes(), row["account_salt"].opt_bytes(), row["account_user_key"].opt_bytes(),
          row["account_support_key"].opt_bytes());
    }
    // Only presence is logged, never a digit of the number.
    auto marker = [](const std::optional<std::string>& v) { return v && !v->empty() ? "<present>" : "<missing>"; };
    log().info("Decryption results for {}:", subject);
    log().info("  - account_number: {}", marker(numbers->account_number));
    log().info("  - institution_number: {}", marker(numbers->institution_number));
    log().info("  - transit_number: {}", marker(numbers->transit_number));
  } else {
    log().warn("No encrypted banking data found for {}", subject);
  }
  return VendorCryptoService::record_with_numbers(row, numbers);
}

std::optional<Json> VendorQueryRepository::get_vendor(std::int64_t vendor_id) const {
  log().info("Getting vendor in thread {}", current_thread_id());
  // Once loading is complete the cache's answer is final: an id it does not hold gives nullopt
  // without a query. The caller gets a copy of the cached record.
  if (auto* cache = VendorStoreCache::instance(); cache && cache->is_loading_complete_for(*db)) {
    log().info("Using cache to get vendor {}", vendor_id);
    auto cached = cache->get_vendor(vendor_id);
    return cached ? std::optional<Json>(*cached) : std::nullopt;
  }
  try {
    for (;;) {
      // A row read before a password change's commit and opened after its switch fails to
      // open for that alone: it is read again, re-wrapped by then.
      const std::uint64_t generation = db->crypto_state()->generation;
      auto row = db->execute_query("SELECT * FROM vendors WHERE id = ?", {vendor_id}).fetchone();
      if (!row) {
        log().warn("Vendor with ID {} not found", vendor_id);
        return std::nullopt;
      }
      Json record = build_record(*row, "vendor " + std::to_string(vendor_id), false, nullptr);
      // A missing number leads to another read only if the generation moved. Say 4 was noted and
      // the state is at 5 after a failed opening: the row is read again with 5 noted, and that
      // result is returned even if a number is still missing, unless the generation moved once
      // more.
      if (!VendorCryptoService::holds_package(*row) || !is_missing_banking(record) ||
          db->crypto_state()->generation == generation)
        return record;
    }
  } catch (const std::exception& e) {
    store::log_failure(log(), "getting vendor", "VendorQueryRepository::get_vendor", e);
    throw QueryError(std::string("Failed to get vendor: ") + e.what());
  }
}

// Ids without a row are simply left out of the map, and a name that is not text is given as null.
std::map<std::int64_t, Json> VendorQueryRepository::names_of(const std::vector<std::int64_t>& ids) const {
  log().info("Getting {} vendors in thread {}", ids.size(), current_thread_id());
  try {
    std::map<std::int64_t, Json> found;
    for (const auto& row : store::rows_with_ids(*db, "SELECT id, name FROM vendors", ids)) {
      found[row[0].as_int()] = row[1].is_text() ? Json(row[1].as_text()) : Json(nullptr);
    }
    // Repeated ids must not count as missing: for {7, 7, 9} with only 7 found, the warning says 1
    // of 2.
    const std::size_t distinct = std::set<std::int64_t>(ids.begin(), ids.end()).size();
    if (found.size() < distinct) log().warn("{} of {} vendor IDs not found", distinct - found.size(), distinct);
    return found;
  } catch (const std::exception& e) {
    store::log_failure(log(), "getting vendor", "VendorQueryRepository::names_of", e);
    throw QueryError(std::string("Failed to get vendor: ") + e.what());
  }
}

// Reads the table even when the cache is loaded, and leaves the banking columns sealed.
std::optional<Row> VendorQueryRepository::get_vendor_row(std::int64_t vendor_id) const {
  log().info("Getting vendor in thread {}", current_thread_id());
  try {
    auto row = db->execute_query("SELECT * FROM vendors WHERE id = ?", {vendor_id}).fetchone();
    if (!row) log().warn("Vendor with ID {} not found", vendor_id);
    return row;
  } catch (const std::exception& e) {
    store::log_failure(log(), "getting vendor", "VendorQueryRepository::get_vendor", e);
    throw QueryError(std::string("Failed to get vendor: ") + e.what());
  }
}

// The name is compared as given, with no trimming or case folding here. Exceptions are left to the
// callers, which pass them to fail_by_name.
std::optional<Row> VendorQueryRepository::read_by_name(const std::string& name) const {
  auto row = db->execute_query("SELECT * FROM vendors WHERE name = ?", {name}).fetchone();
  if (!row) log().warn("Vendor with name '{}' not found", utils::log_safe(name));
  return row;
}

namespace {

// Being noreturn, it lets the callers' catch blocks end without a return value.
[[noreturn]] void fail_by_name(const std::exception& e) {
  store::log_failure(log(), "getting vendor by name", "VendorQueryRepository::get_vendor_by_name", e);
  throw QueryError(std::string("Failed to get vendor by name: ") + e.what());
}

}  // namespace

std::optional<Json> VendorQueryRepository::get_vendor_by_name(const std::string& name) const {
  log().info("Getting vendor by name in thread {}", current_thread_id());
  if (auto* cache = VendorStoreCache::instance(); cache && cache->is_loading_complete_for(*db)) {
    log().info("Using cache to get vendor by name '{}'", utils::log_safe(name));
    auto cached = cache->get_vendor_by_name(name);
    return cached ? std::optional<Json>(*cached) : std::nullopt;
  }
  try {
    auto row = read_by_name(name);
    if (!row) return std::nullopt;
    return build_record(*row, name_subject(name), false, nullptr);
  } catch (const std::exception& e) {
    fail_by_name(e);
  }
}

// Always queries the table, so the caller sees the stored columns and not a cached record.
std::optional<Row> VendorQueryRepository::get_vendor_row_by_name(const std::string& name) const {
  log().info("Getting vendor by name in thread {}", current_thread_id());
  try {
    return read_by_name(name);
  } catch (const std::exception& e) {
    fail_by_name(e);
  }
}

// Reading and opening happen here, while records are built later by take. The result keeps a
// pointer to this repository, which must therefore outlive it.
VendorLookups VendorQueryRepository::find_vendors_by_name(const std::vector<std::string>& names,
                                                         utils::WorkerPool* workers) const {
  VendorLookups lookups;
  lookups.repo_ = this;
  // Sized once and never grown, because `rows` keeps pointers into these items until the packages
  // are opened.
  lookups.items_.resize(names.size());
  // The rows one after another on this thread, each statement under the lock only while it runs.
  std::vector<const Row*> rows(names.size(), nullptr);
  for (std::size_t i = 0; i < names.size(); ++i) {
    VendorLookups::Item& item = lookups.items_[i];
    item.subject = name_subject(names[i]);
    // The inner try logs the failure and wraps it as QueryError; the outer one stores it in the
    // item. One failing name thus does not stop the others, and its lines and error surface when
    // take reaches it.
    item.read_log.hold([&] {
      log().info("Getting vendor by name in thread {}", current_thread_id());
      try {
        try {
          item.row = read_by_name(names[i]);
        } catch (const std::exception& e) {
          fail_by_name(e);
        }
      } catch (...) {
        item.error = std::current_exception();
      }
    });
    if (item.row) rows[i] = &*item.row;
  }
  auto opened = open_packages(rows, workers ? *workers : this->workers());
  for (std::size_t i = 0; i < names.size(); ++i) lookups.items_[i].opened = std::move(opened[i]);
  return lookups;
}

// Held lines come out first, then the error or the record, so the caller sees the order of a
// single look-up by name. An index past the names throws std::out_of_range.
std::optional<Json> VendorLookups::take(std::size_t i) {
  Item& item = items_.at(i);
  item.read_log.release();
  // Rethrown outside the try below, since this error was already logged and wrapped when the row
  // was read.
  if (item.error) std::rethrow_exception(item.error);
  if (!item.row) return std::nullopt;
  try {
    return repo_->build_record(*item.row, item.subject, false, &item.opened);
  } catch (const std::exception& e) {
    fail_by_name(e);
  }
}

std::vector<Json> VendorQueryRepository::get_vendors(std::int64_t limit, std::int64_t offset, const Json& search,
                                                     const Json& sort_by, const Json& sort_dir) const {
  log().info("Getting vendors in thread {}", current_thread_id());
  try {
    // The cache serves only the plain listing. An empty text as search or sort is not null and
    // goes to the database.
    if (auto* cache = VendorStoreCache::instance();
        search.is_null() && sort_by.is_null() && sort_dir.is_null() && cache && cache->is_loading_complete_for(*db)) {
      std::vector<Json> page;
      for (const auto& record : cache->get_vendors(limit, offset)) page.push_back(*record);
      // The same page as the database gives: vendors awaiting bank details lead.
      std::stable_partition(page.begin(), page.end(), [](const Json& r) { return is_missing_banking(r); });
      return page;
    }
    // The column and direction come only from the white-list and two fixed words;
    // every outside value is bound.
    std::string_view column = "id";
    // The exception is caught below and leaves as QueryError. Past this check sort_by is null or
    // text, which the get_ref calls rely on.
    if (!sort_by.is_null() && !sort_by.is_string()) throw std::invalid_argument("sort_by must be text");
    if (sort_by.is_string() && !sort_by.get_ref<const std::string&>().empty()) {
      // The key matches in either letter case; an unknown one leaves the order on id.
      const std::string key = utils::text::lower(sort_by.get_ref<const std::string&>());
      for (const auto& [name, col] : kSortColumns)
        if (name == key) column = col;
    }
    // Only "asc", in either letter case, sorts upwards; other values mean DESC.
    const std::string_view direction = utils::text::upper(utils::page::text_form(sort_dir)) == "ASC" ? "ASC" : "DESC";
    const auto pattern = store::search_pattern(search);

    std::string sql = "SELECT * FROM vendors\n";
    if (pattern) sql += filter_sql() + "\n";
    sql += "ORDER BY " + std::string(column) + " " + std::string(direction) + "\nLIMIT ? OFFSET ?";
    // The binding order follows the placeholders: five patterns if there is a search, then limit,
    // then offset, so seven values or two.
    Params params = filter_params(pattern);
    params.emplace_back(limit);
    params.emplace_back(offset);

    // The rows under the statement lock, then their packages in parallel outside it, then the
    // records (and their lines) in row order.
    auto rows = db->execute_query(sql, params).fetchall();
    // These point into `rows`, which must stay unchanged until the packages are opened.
    std::vector<const Row*> row_refs;
    row_refs.reserve(rows.size());
    for (const auto& row : rows) row_refs.push_back(&row);
    auto opened = open_packages(row_refs, workers());
    std::vector<Json> page;
    page.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto id = rows[i]["id"].opt_int();
      page.push_back(
          build_record(rows[i], "vendor " + (id ? std::to_string(*id) : std::string("None")), true, &opened[i]));
    }

    // Vendors awaiting bank details lead the default order, within this page only.
    try {
      // The partition is stable: ids 9, 8, 7 with only 8 lacking a number become 8, 9, 7. Other
      // sort keys keep the statement's order.
      if (sort_by.is_null() || utils::text::lower(sort_by.get_ref<const std::string&>()) == "id")
        std::stable_partition(page.begin(), page.end(), [](const Json& r) { return is_missing_banking(r); });
    } catch (...) {
      // The page keeps the statement order.
    }
    log().info("Got {} vendors", page.size());
    return page;
  } catch (const std::exception& e) {
    store::log_failure(log(), "getting vendors", "VendorQueryRepository::get_vendors", e);
    throw QueryError(std::string("Failed to get vendors: ") + e.what());
  }
}

// Uses the same pattern and filter as get_vendors, so the total counts the rows its pages are cut
// from. The count comes from the database even when the cache is loaded.
std::int64_t VendorQueryRepository::get_total_vendors_count(const Json& search) const {
  try {
    const auto pattern = store::search_pattern(search);
    std::string sql = "SELECT COUNT(*) AS cnt FROM vendors ";
    if (pattern) sql += filter_sql();
    auto row = db->execute_query(sql, filter_params(pattern)).fetchone();
    return row ? (*row)[0].as_int() : 0;
  } catch (const std::exception& e) {
    store::log_failure(log(), "counting vendors", "VendorQueryRepository::get_total_vendors_count", e);
    throw QueryError(std::string("Failed to count vendors: ") + e.what());
  }
}

}  // namespace quorvane::core::db
