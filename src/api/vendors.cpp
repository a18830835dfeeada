// Page methods of the vendor screen: the list and one vendor for display, and the changes,
// deletions, CSV import (from a path or dropped content) and export of the vendor book.
#include "api/api.h"
#include "api/method_frame.h"
#include "api/records.h"
#include "api/temp_file.h"
#include "core/db/repositories/vendor/vendor_repository.h"
#include "core/db/store.h"
#include "ui/vendors/vendors.h"
#include "utils/base64.h"
#include "utils/constants.h"
#include "utils/log.h"

namespace quorvane::api {

namespace {

// The vendor as the page may see it: key material gone, the account number in its
// display form (or in clear when asked), every byte string made text.
Json page_vendor_record(const Json& vendor, bool masked) {
  Json out = vendor;
  Json account = vendor.value("account_number", Json());
  out["account_number"] = masked ? account_display(account) : account_text(account);
  for (const char* key : {"account_salt", "account_user_key", "account_support_key"}) out.erase(key);
  return clean_for_json(out);
}

}  // namespace

Json Api::get_vendors(const Json& limit, const Json& offset, const Json& search, const Json& sort_by,
                      const Json& sort_dir) {
  return guarded([&]() -> Json {
    // Before the line below copies it for the log.
    core::db::store::check_search_length(search);
    auto root = utils::get_logger("root");
    try {
      root->debug("Fetching vendors limit={} offset={} search={} sort_by={} sort_dir={}", utils::log_safe(text_form(limit)),
                  utils::log_safe(text_form(offset)), utils::log_safe(text_form(search)),
                  utils::log_safe(text_form(sort_by)), utils::log_safe(text_form(sort_dir)));
      auto vendors = vendors_logic_->get_vendors(int_form(limit), int_form(offset), search, sort_by, sort_dir);
      Json data = Json::array();
      for (const auto& vendor : vendors) data.push_back(page_vendor_record(vendor, true));
      std::optional<std::int64_t> total;
      try {
        if (db_->vendors) total = db_->vendors->query_repo.get_total_vendors_count(search);
      } catch (...) {
        // The store logged its own failure; the list is still answered.
      }
      Json answer{{"success", true}, {"data", data}};
      if (total) {
        answer["total_count"] = *total;
        answer["limit"] = limit;
        answer["offset"] = offset;
      }
      return answer;
    } catch (const std::exception& e) {
      root->error("Error in get_vendors: {}", utils::log_safe(e.what()));
      throw;
    }
  });
}

Json Api::get_vendor(const Json& vendor_id, const Json& mask_for_ui) {
  return guarded([&] {
    auto vendor = vendors_logic_->get_vendor(vendor_id);
    if (!vendor || vendor->empty()) return failure_record("Vendor not found");
    return Json{{"success", true}, {"data", page_vendor_record(*vendor, truthy(mask_for_ui))}};
  });
}

Json Api::add_vendor(const Json& vendor_data) {
  return guarded([&] {
    auto result = vendors_logic_->add_vendor(ui::vendors::vendor_fields_from_page(vendor_data));
    Json vendor_id = result.vendor_id ? Json(*result.vendor_id) : Json(nullptr);
    return Json{{"success", result.success}, {"message", result.message}, {"vendor_id", vendor_id}};
  });
}

Json Api::update_vendor(const Json& vendor_id, const Json& vendor_data) {
  return guarded([&] {
    return outcome_record(vendors_logic_->update_vendor(vendor_id, ui::vendors::vendor_fields_from_page(vendor_data)));
  });
}

Json Api::delete_vendor(const Json& vendor_id) {
  return guarded([&] {
    return outcome_record(vendors_logic_->delete_vendor(vendor_id));
  });
}

Json Api::delete_vendors(const Json& vendor_ids) {
  return guarded([&] {
    return outcome_record(vendors_logic_->delete_vendors(vendor_ids));
  });
}

Json Api::import_vendors_from_csv(const Json& file_path) {
  return guarded([&] {
    auto result = vendors_logic_->import_vendors_from_csv(text_form(file_path));
    std::int64_t imported = result.stats.added + result.stats.updated;
    return Json{{"success", result.success},
                {"message", result.message},
                {"imported_count", imported},
                {"stats", result.stats.to_json()}};
  });
}

Json Api::import_vendors_from_csv_content(const Json& base64_data, const Json& /*filename*/) {
  return guarded([&] {
    if (!truthy(base64_data)) return failure_record("Invalid CSV content");
    if (!base64_data.is_string()) throw std::invalid_argument("The CSV content must be Base64 text");
    const std::string& text = base64_data.get_ref<const std::string&>();
    // Refused before anything is decoded or written, as the file itself would be.
    if (utils::base64_lenient_size_bound(text) > utils::constants::MAX_VENDOR_CSV_BYTES) {
      return failure_record("Error importing vendors: The file is larger than " +
                            std::to_string(utils::constants::MAX_VENDOR_CSV_BYTES >> 20) + " MiB");
    }
    auto bytes = utils::decode_base64_lenient(text);
    TempUpload file(bytes, ".csv");
    return import_vendors_from_csv(file.path());
  });
}

Json Api::export_vendors_to_csv(const Json& file_path) {
  return guarded([&] {
    return outcome_record(vendors_logic_->export_vendors_to_csv(text_form(file_path)));
  });
}

}  // namespace quorvane::api
