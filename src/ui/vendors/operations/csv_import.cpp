// The vendor CSV import: one writer that handles the records strictly in file order, and
// sealers on the worker pool that seal the records' bank numbers a bounded window ahead.
#include "ui/vendors/operations/csv_import.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "core/db/base.h"
#include "core/db/repositories/vendor/vendor_repository.h"
#include "ui/vendors/operations/vendor_csv.h"
#include "utils/constants.h"
#include "utils/pbkdf2_batch.h"
#include "utils/text.h"
#include "utils/worker_pool.h"

namespace quorvane::ui::vendors {

namespace {

using core::db::SealedBanking;
using core::db::VendorData;
using core::db::VendorRepository;

enum Column : std::size_t { kName, kEmail, kContact, kInstitution, kTransit, kAccount, kNotes };

// Records a sealer takes at a time: the unit a batch key derivation can take whole.
constexpr std::size_t kSealGroup = utils::kDerivationLanes;
// Records read ahead of the writes, per sealing thread: enough that the sealers never wait
// on the writer, few enough that a stop drops little work and the memory stays small.
constexpr std::size_t kWindowPerSealer = 4 * kSealGroup;

using utils::text::non_empty;

// An address longer than SMTP carries: no notice could go to it, so the record is refused.
bool refused_email(const csv::VendorRow& row) {
  return non_empty(row[kEmail]) && row[kEmail]->size() > utils::constants::MAX_EMAIL_ADDRESS_LENGTH;
}

int bank_cells(const csv::VendorRow& row) {
  return int(non_empty(row[kInstitution])) + int(non_empty(row[kTransit])) + int(non_empty(row[kAccount]));
}

// A new vendor: every cell as read (an empty cell as "", a missing one as null).
VendorData insert_fields(const csv::VendorRow& row) {
  return {.name = row[kName],
          .email = row[kEmail],
          .contact_name = row[kContact],
          .institution_number = row[kInstitution],
          .transit_number = row[kTransit],
          .account_number = row[kAccount],
          .notes = row[kNotes]};
}

// A known vendor's update: its row's non-empty cells besides the name; nullopt when there
// are none, and the record changes nothing.
std::optional<VendorData> update_changes(const csv::VendorRow& row) {
  VendorData changes;
  bool any = false;
  auto take = [&](std::optional<std::string>& field, Column column) {
    if (non_empty(row[column])) field = row[column], any = true;
  };
  take(changes.email, kEmail);
  take(changes.contact_name, kContact);
  take(changes.institution_number, kInstitution);
  take(changes.transit_number, kTransit);
  take(changes.account_number, kAccount);
  take(changes.notes, kNotes);
  if (!any) return std::nullopt;
  return changes;
}

// One record between the file and the store.
struct Slot {
  csv::VendorRow row;
  std::optional<SealedBanking> sealed;  // the package sealed ahead; nullopt: the write seals its own
  bool ready = false;                   // nothing left to seal ahead; guarded by the window's mutex
};

// A ring of slots the writer fills and empties in file order. The records with bank numbers
// wait in a queue, in file order, for the sealers: pool tasks started by a driver thread
// whenever enough are queued (or the writer waits), each ending once the queue is empty, so
// the pool is free whenever the import has nothing to seal.
class SealingWindow {
 public:
  SealingWindow(core::db::Database& db, VendorRepository& store, utils::WorkerPool& pool)
      : db_(db),
        store_(store),
        pool_(pool),
        sealers_(pool.thread_count() + 1),
        slots_(sealers_ * kWindowPerSealer),
        driver_([this] { drive(); }) {}

  // Ends the sealers, dropping what is still queued; a group being sealed ends first.
  ~SealingWindow() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    driver_.join();
  }
  SealingWindow(const SealingWindow&) = delete;
  SealingWindow& operator=(const SealingWindow&) = delete;

  // The writer's side, called from one thread only.
  [[nodiscard]] bool full() const { return put_ - taken_ == slots_.size(); }
  [[nodiscard]] bool empty() const { return put_ == taken_; }

  void put(csv::VendorRow row) {
    // Signed out, nothing can be sealed: the write then fails as it would alone.
    const bool seal =
        non_empty(row[kName]) && !refused_email(row) && bank_cells(row) > 0 && db_.crypto_instance() != nullptr;
    bool launch = false;
    {
      std::lock_guard lock(mutex_);
      Slot& slot = slot_of(put_);
      slot.row = std::move(row);
      slot.sealed.reset();
      slot.ready = !seal;
      if (seal) queue_.push_back(put_);
      ++put_;
      launch = seal && queue_.size() >= launch_at();
    }
    if (launch) work_.notify_all();
  }

  // The oldest record not yet taken, once nothing is left to seal of it; valid until pop().
  Slot& front() {
    std::unique_lock lock(mutex_);
    Slot& slot = slot_of(taken_);
    if (!slot.ready) {
      writer_waiting_ = true;
      work_.notify_all();
      ready_.wait(lock, [&] { return slot.ready; });
      writer_waiting_ = false;
    }
    return slot;
  }

  void pop() {
    std::lock_guard lock(mutex_);
    ++taken_;
  }

 private:
  Slot& slot_of(std::uint64_t record) { return slots_[record % slots_.size()]; }
  // One group for each sealer.
  [[nodiscard]] std::size_t launch_at() const { return sealers_ * kSealGroup; }

  void drive() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] {
        return stopping_ || (!queue_.empty() && (writer_waiting_ || queue_.size() >= launch_at()));
      });
      if (stopping_) return;
      lock.unlock();
      try {
        pool_.parallel_for(sealers_, [this](std::size_t) { seal_while_queued(); });
      } catch (...) {
        seal_while_queued();  // the pool could not take the batch: the records still get sealed
      }
      lock.lock();
    }
  }

  // Never throws: a record taken from the queue is always marked ready again.
  void seal_while_queued() noexcept {
    std::vector<std::uint64_t> group;
    try {
      group.reserve(kSealGroup);
    } catch (...) {
      return;  // the others, or the driver itself, take the queue
    }
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_ || queue_.empty()) return;
        group.clear();
        while (group.size() < kSealGroup && !queue_.empty()) {
          group.push_back(queue_.front());
          queue_.pop_front();
        }
      }
      // The rows of queued records stay as they are until the writer has taken them.
      std::vector<std::optional<SealedBanking>> sealed;
      try {
        sealed = seal_group(group);
      } catch (...) {
        sealed.clear();  // out of memory: the writes seal their own
      }
      {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < group.size(); ++i) {
          Slot& slot = slot_of(group[i]);
          if (i < sealed.size()) slot.sealed = std::move(sealed[i]);
          slot.ready = true;
        }
      }
      ready_.notify_all();
    }
  }

  // Seals the records of one group together: one key derivation each in lanes (two for a
  // partial bank update of a known vendor, whose stored package opens first).
  std::vector<std::optional<SealedBanking>> seal_group(const std::vector<std::uint64_t>& group) {
    std::vector<core::db::VendorCommandRepository::SealRequest> writes;
    writes.reserve(group.size());
    for (const std::uint64_t record : group) {
      if (stopping_.load()) return {};
      writes.push_back(write_of(slot_of(record).row));
    }
    return store_.command_repo.seal_banking_batch(writes);
  }

  // What the record's write will seal: its own numbers when it gives all three or adds a
  // vendor; merged with the stored package when it updates some numbers of a known vendor.
  // Whether the vendor is known is seen now; the write checks it still holds.
  core::db::VendorCommandRepository::SealRequest write_of(const csv::VendorRow& row) {
    if (bank_cells(row) < 3) {
      if (auto base = store_.query_repo.get_vendor_row_by_name(*row[kName])) {
        if (auto changes = update_changes(row)) return {std::move(*changes), std::move(base)};
      }
    }
    return {insert_fields(row), std::nullopt};
  }

  core::db::Database& db_;
  VendorRepository& store_;
  utils::WorkerPool& pool_;
  const std::size_t sealers_;           // the pool's threads and the driver, which works on its batches
  std::vector<Slot> slots_;             // record r in slots_[r % size]; fixed size
  std::uint64_t put_ = 0;               // records put so far (the next record's number); writer only
  std::uint64_t taken_ = 0;             // records taken so far; put_ - taken_ <= slots_.size()
  std::mutex mutex_;                    // guards queue_, writer_waiting_, stopping_ writes, slots' sealed and ready
  std::condition_variable work_;        // records queued, the writer waits, or stopping
  std::condition_variable ready_;       // a group was sealed
  std::deque<std::uint64_t> queue_;     // records waiting for a sealer, in file order
  bool writer_waiting_ = false;         // the writer waits on a record still queued or being sealed
  std::atomic<bool> stopping_{false};   // set once, by the destructor
  std::thread driver_;                  // last member: started once the rest is built
};

// Handles one record as the import specifies, writing with its package sealed ahead.
// False when the record ends the import (run.stop then holds the error).
bool write_record(VendorRepository& store, const Slot& slot, const VendorCallback& callback, ImportRun& run) {
  auto& stats = run.stats;
  const csv::VendorRow& row = slot.row;
  const SealedBanking* sealed = slot.sealed ? &*slot.sealed : nullptr;
  const std::string prefix = "Row " + std::to_string(row.number) + ": ";
  ++stats.total;
  if (!non_empty(row[kName])) {
    stats.errors.push_back(prefix + "Vendor name is required.");
    ++stats.skipped;
    return true;
  }
  const std::string& name = *row[kName];
  if (refused_email(row)) {
    stats.errors.push_back(prefix + "Invalid email address for vendor '" + name + "': longer than " +
                           std::to_string(utils::constants::MAX_EMAIL_ADDRESS_LENGTH) + " octets.");
    ++stats.skipped;
    return true;
  }
  try {
    if (auto found = store.query_repo.get_vendor_row_by_name(name)) {
      const auto changes = update_changes(row);
      if (!changes) {
        ++stats.skipped;
        return true;
      }
      const std::int64_t id = (*found)["id"].as_int();
      if (!store.command_repo.update_vendor(id, *changes, sealed)) {
        stats.errors.push_back(prefix + "Failed to update vendor '" + name + "'.");
        ++stats.skipped;
        return true;
      }
      ++stats.updated;
      if (callback) callback(id, true);
      return true;
    }
  } catch (const std::exception& e) {
    run.stop = e.what();
    return false;
  }
  // A failing insert, or a callback failing after it, is this record's error alone.
  try {
    const std::int64_t id = store.command_repo.insert_vendor(insert_fields(row), sealed);
    if (id == 0) {
      stats.errors.push_back(prefix + "Failed to add vendor '" + name + "'.");
      ++stats.skipped;
      return true;
    }
    ++stats.added;
    if (callback) callback(id, true);
  } catch (const std::exception& e) {
    stats.errors.push_back(prefix + "Error adding vendor '" + name + "': " + e.what());
    ++stats.skipped;
  }
  return true;
}

}  // namespace

ImportRun import_vendor_records(core::db::Database& db, VendorRepository& store, std::string_view text,
                                const VendorCallback& callback, utils::WorkerPool& pool) {
  ImportRun run;
  csv::VendorRowReader rows(text);
  SealingWindow window(db, store, pool);
  bool more = true;
  for (;;) {
    while (more && !window.full()) {
      auto row = rows.next();
      if (!row) {
        more = false;
        break;
      }
      window.put(std::move(*row));
    }
    if (window.empty()) break;
    const bool go_on = write_record(store, window.front(), callback, run);
    window.pop();
    if (!go_on) break;
  }
  return run;
}

}  // namespace quorvane::ui::vendors
