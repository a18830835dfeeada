// Batch deletion of vendors with one summary message.
#include "ui/vendors/operations/batch.h"

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "core/db/base.h"
#include "core/db/repositories/vendor/vendor_repository.h"
#include "core/db/store.h"
#include "ui/vendors/operations/crud.h"
#include "utils/page_values.h"

namespace quorvane::ui::vendors {

namespace {

// Deletes the listed vendors in three steps: it reads each element into a row id, fetches the
// names for those ids in one look-up, then deletes one by one in list order. The row ids and
// reading errors share the list's indexes, so the last loop can pair each element with its
// outcome. Failures are collected rather than thrown, and the two counts choose the final message.
constexpr std::size_t kDigestEntries = 5;

// The failures of a batch: all counted, the first few kept for the digest.
struct Failures {
  std::int64_t count = 0;
  std::vector<std::string> first;  // at most kDigestEntries

  // Takes a callable, not a string, so a message is built only while there is room for it; later
  // failures just raise the count.
  template <class Text>
  void add(const Text& text) {
    ++count;
    if (first.size() < kDigestEntries) first.push_back(text());
  }

  std::string digest() const {
    std::string out;
    for (std::size_t i = 0; i < first.size(); ++i) {
      if (i) out += '\n';
      out += first[i];
    }
    // With 7 failures, five messages are followed by "... and 2 more errors."; with exactly 5
    // nothing is added.
    if (count > static_cast<std::int64_t>(kDigestEntries))
      out += "\n... and " + std::to_string(count - static_cast<std::int64_t>(kDigestEntries)) + " more errors.";
    return out;
  }
};

OperationResult nothing_selected() { return {false, "No vendors selected for deletion."}; }

}  // namespace

OperationResult VendorBatchOperations::delete_vendors(const Json& vendor_ids) {
  // Null ends here; an empty list goes on to the all_of test below, which holds for an empty
  // range.
  if (vendor_ids.is_null()) return nothing_selected();
  if (!vendor_ids.is_array())
    throw std::invalid_argument(std::string("Vendor ids must be a list, not ") + vendor_ids.type_name());
  if (auto refusal = core::db::store::too_many_ids(vendor_ids, "vendor IDs")) return {false, *refusal + "."};
  // Flags are no ids: a list of flags alone selects nothing.
  if (std::all_of(vendor_ids.begin(), vendor_ids.end(), [](const Json& id) { return id.is_boolean(); }))
    return nothing_selected();

  std::int64_t success_count = 0;
  Failures failures;
  // Each element's row id, or the error its reading raised.
  std::vector<std::optional<std::int64_t>> row_ids;
  // Sized up front, so an empty string means that reading the element raised nothing.
  std::vector<std::string> reading_errors(vendor_ids.size());
  std::vector<std::int64_t> lookups;
  for (std::size_t i = 0; i < vendor_ids.size(); ++i) {
    try {
      // A throw from vendor_row_id comes before the push, so the catch adds the element's only
      // entry and the indexes stay aligned.
      row_ids.push_back(vendor_ids[i].is_boolean() ? std::nullopt : vendor_row_id(vendor_ids[i]));
      if (row_ids.back()) lookups.push_back(*row_ids.back());
    } catch (const std::exception& e) {
      row_ids.push_back(std::nullopt);
      reading_errors[i] = e.what();
    }
  }
  // One look-up for the whole list: ids that name no vendor cost no statement of their own.
  std::map<std::int64_t, Json> names;
  std::string lookup_error;
  try {
    // Caught just below: every element with a row id then reports this error, and the deletion
    // loop never reaches the null store.
    if (!db.vendors) throw std::runtime_error("The database has no vendor store");
    names = db.vendors->query_repo.names_of(lookups);
  } catch (const std::exception& e) {
    lookup_error = e.what();
  }

  std::set<std::int64_t> deleted;
  for (std::size_t i = 0; i < vendor_ids.size(); ++i) {
    const Json& vendor_id = vendor_ids[i];
    if (vendor_id.is_boolean()) continue;  // a flag is no id
    const auto text = [&] { return utils::page::text_form(vendor_id); };
    // A failed look-up is charged only to elements that have a row id; one without falls through
    // to "not found".
    const auto& error = reading_errors[i].empty() && row_ids[i] ? lookup_error : reading_errors[i];
    if (!error.empty()) {
      failures.add([&] { return "Error deleting vendor ID " + text() + ": " + error; });
      continue;
    }
    const auto row_id = row_ids[i];
    // An id given twice names no vendor the second time.
    const auto name = row_id && !deleted.count(*row_id) ? names.find(*row_id) : names.end();
    if (name == names.end()) {
      failures.add([&] { return "Vendor with ID " + text() + " not found."; });
      continue;
    }
    try {
      if (db.vendors->delete_vendor(*row_id)) {
        ++success_count;
        // Only a successful deletion is remembered: in [7, 7] the second 7 is "not found" after a
        // success, but is tried again after a failure.
        deleted.insert(*row_id);
      } else {
        failures.add([&] {
          return "Failed to delete vendor '" +
                 shown_vendor_name(name->second.is_string() ? name->second.get<std::string>() : "None") + "'.";
        });
      }
    } catch (const std::exception& e) {
      failures.add([&] { return "Error deleting vendor ID " + text() + ": " + e.what(); });
    }
  }

  if (success_count > 0 && failures.count == 0)
    return {true, "Successfully deleted " + std::to_string(success_count) + " vendors."};
  // One deletion is enough for true, even when other ids failed.
  if (success_count > 0)
    return {true, "Partially successful: " + std::to_string(success_count) + " vendors deleted, " +
                      std::to_string(failures.count) + " failed.\n\nErrors:\n" + failures.digest()};
  return {false, "Failed to delete vendors. Errors:\n" + failures.digest()};
}

}  // namespace quorvane::ui::vendors
