// The password change of the stored data: every data key wrapped under the old password
// (vendors' banking packages, jobs' CSV output, sealed settings) is wrapped again under the
// new one, together with the account's new digest, in one transaction or not at all.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace quorvane::utils {
class WorkerPool;
}

namespace quorvane::core::db {

class Database;

// What one password change did.
struct RewrapCounts {
  std::size_t rewrapped = 0;      // values now wrapped under the new password
  std::size_t left_unopened = 0;  // values that did not open under the old password, left as stored (logged)
};

// Re-wraps every stored data key from `old_password` to `new_password` (both with
// `machine_id`, which must be the identifier the values were sealed with) and, when
// `username` is given, stores the digest of `new_password` for that account in the same
// transaction. Then the database's encryption state becomes (new_password, machine_id).
// Only the password-wrapped copy of each data key and its salt change: payloads and the
// support key's copies stay byte for byte. A value that does not open under the old password
// is left as it is and counted.
// The commit and the switch happen under the statement lock, so values that other threads
// write while the change runs are re-wrapped in the commit or sealed under the new password
// after it (Database::write_sealed); after a few passes sealed writes wait for the commit
// (Database::SealedWriteHold), so no value sealed under the old password is left for later.
// The caller must not hold the statement lock. The keys are opened and sealed on `pool`
// (nullptr: the shared pool), never under the statement lock.
// Throws with nothing changed (digest, values and encryption state as they were):
// NotFoundError "User '<name>' not found" for an unknown account, AuthenticationError
// "Invalid old password" when the stored digest is not `old_password`'s at the commit
// (another change came first), the database's error for a failed statement, CryptoError for
// a value that opened but could not be sealed, TransactionError when values kept changing
// past every pass (only writes around the sealed-write gate could do that).
RewrapCounts rewrap_stored_keys(Database& db, const std::string& old_password, const std::string& new_password,
                                const std::string& machine_id, const std::optional<std::string>& username,
                                utils::WorkerPool* pool = nullptr);

}  // namespace quorvane::core::db
