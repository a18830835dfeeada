// Page arguments and result records; the page methods read the page's values with the
// one family of readings in utils/page_values.h.
#pragma once

#include "utils/page_values.h"

namespace quorvane::api {

using Json = nlohmann::ordered_json;

using utils::page::int_form;
using utils::page::text_form;
using utils::page::truthy;

}  // namespace quorvane::api
