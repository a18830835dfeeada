// Page methods for the help, support and terms views: identity and build facts only.
#include <thread>

#include <algorithm>

#include "api/api.h"
#include "api/method_frame.h"
#include "utils/constants.h"

namespace quorvane::api {

namespace constants = utils::constants;

Json Api::get_machine_id() {
  return catch_all([&] { return Json{{"success", true}, {"machine_id", machine_id_str_}}; });
}

Json Api::get_terms_of_service() {
  return catch_all([&] {
    return Json{{"success", true}, {"content", constants::TERMS_OF_SERVICE}, {"support_email", constants::SUPPORT_EMAIL}};
  });
}

Json Api::get_support_info() {
  return catch_all([&] {
    // The system's processor count; 0 means it cannot tell.
    unsigned cpus = std::thread::hardware_concurrency();
    Json cpu_count = cpus > 0 ? Json(cpus) : Json(nullptr);
    Json threads = cpus > 0 ? Json(std::max(1u, cpus - 1)) : Json(nullptr);
    return Json{{"success", true},
                {"support_email", constants::SUPPORT_EMAIL},
                {"machine_id", machine_id_str_},
                {"app_name", constants::APP_NAME},
                {"app_version", constants::APP_VERSION},
                {"cpu_count", cpu_count},
                {"default_vendor_threads", threads}};
  });
}

}  // namespace quorvane::api
