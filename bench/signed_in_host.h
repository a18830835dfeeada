// A fresh host object signed in over its own database below a bench's folder.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "api/api.h"

namespace quorvane::bench {

// HOME, TMPDIR and the database all point into `dir`, so runs never meet.
inline std::shared_ptr<api::Api> signed_in_host(const std::filesystem::path& dir) {
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("TMPDIR", dir.c_str(), 1);
  ::setenv(api::TEST_DB_PATH_ENV.c_str(), (dir / "db" / "bench.db").c_str(), 1);
  auto host = std::make_shared<api::Api>();
  // A host that did not sign in answers every call at once: no figure would mean anything.
  if (host->reset_password("bench password")["success"] != true || host->login("admin", "bench password")["success"] != true)
    throw std::runtime_error("The bench host could not sign in");
  return host;
}

}  // namespace quorvane::bench
