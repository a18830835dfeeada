// The application-wide constants: product identity, built-in setting defaults,
// status colours, database names, EFT record defaults and the support key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::utils::constants {

inline const std::string APP_NAME = "Quorvane";
inline const std::string APP_VERSION = "2.07.1";
inline const std::string APP_AUTHOR = "Quorvane Software";
inline const std::string SUPPORT_EMAIL = "support@quorvane.example.com";

// The folder above the program's own folder, as an absolute path. Nothing reads it.
const std::string& APP_DIR();

// The user's Desktop, fixed the first time it is asked for ("~/Desktop" when no home is known).
const std::string& DEFAULT_EXPORT_FOLDER();

// The longest e-mail address SMTP carries (RFC 5321's path limit, in octets); a longer one
// could not be sent and would break the notice's header lines.
inline constexpr std::size_t MAX_EMAIL_ADDRESS_LENGTH = 254;

inline const std::string DEFAULT_SMTP_SERVER = "smtp.example.invalid";
inline constexpr int DEFAULT_SMTP_PORT = 587;
inline const std::string DEFAULT_SMTP_SECURITY = "tls";

inline const std::string BUTTON_COLOR = "#42A5F5";
inline const std::string BUTTON_HOVER_COLOR = "#2196F3";
inline const std::string RERUN_COLOR = "#FF6200";
inline const std::string ERROR_COLOR = "#F44336";
inline const std::string SUCCESS_COLOR = "#4CAF50";
inline const std::string FONT_FAMILY = "Arial";

inline const std::string DB_FILENAME = "prod-jobs.db";

// The largest workbook an upload takes. A payment report of 100,000 rows is a few MiB of
// compressed sheet, so real reports fit many times over, while the job row that holds the
// whole file stays well inside the memory one page call may use.
inline constexpr std::uint64_t MAX_WORKBOOK_UPLOAD_BYTES = std::uint64_t{256} << 20;
// The largest vendor CSV file an import reads: a vendor's line is a few hundred bytes, so
// this is some hundreds of thousands of vendors, and the import, which checks the whole
// file before writing, stays well inside the memory one page call may use.
inline constexpr std::uint64_t MAX_VENDOR_CSV_BYTES = std::uint64_t{64} << 20;
// The largest e-mail settings transfer file an import reads (six short lines).
inline constexpr std::uint64_t MAX_SETTINGS_FILE_BYTES = std::uint64_t{1} << 20;

// The database path chosen at start-up; empty until the host object sets it.
// Set once on the main thread before any page call, read from any thread after.
std::optional<std::string> DB_PATH();
void set_DB_PATH(std::optional<std::string> path);

inline const std::string DEFAULT_TRANSACTION_CODE = "430";
inline const std::string DEFAULT_DEBIT_CREDIT = "C";

extern const std::vector<std::string> VALID_BANK_CODES;
// Ordered as listed; keys are institution numbers as text.
extern const std::vector<std::pair<std::string, int>> BANK_ACCOUNT_LENGTHS;
extern const std::vector<std::string> CSV_HEADERS;
extern const std::string EMAIL_TEMPLATE;
extern const std::string SUPPORT_ACCESS_SALT;
// The built-in support key; a file in the data folder's assets may replace it.
extern const std::string SUPPORT_PUBLIC_KEY_PEM;
extern const std::string TERMS_OF_SERVICE;

}  // namespace quorvane::utils::constants
