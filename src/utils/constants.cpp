// Values of the application-wide constants that are not simple literals.
#include "utils/constants.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "utils/system_facts.h"

namespace quorvane::utils::constants {

namespace {
// Both objects have constant initialisation, so the path can be read or set even from another
// source file's start-up code.
std::mutex db_path_mutex;
std::optional<std::string> db_path_value;  // guarded by db_path_mutex
}  // namespace

// The folder is worked out on the first call and kept; the language makes that first
// initialisation thread-safe, so no lock is needed.
const std::string& APP_DIR() {
  static const std::string dir = [] {
    std::error_code ec;
    // With the error code, a failed lookup of the current folder gives an empty path instead of
    // throwing, and the result is then "".
    auto program = std::filesystem::absolute(utils::system_facts().program_path(), ec);
    // The first step drops the program's file name, the second its folder: /opt/app/bin/tool gives
    // /opt/app. This works on the path's text alone, so symbolic links are not followed.
    return program.parent_path().parent_path().string();
  }();
  return dir;
}

const std::string& DEFAULT_EXPORT_FOLDER() {
  static const std::string folder = [] {
    auto home = utils::system_facts().home_dir();
    // An empty home counts as unknown, since joining it would give "/Desktop" at the root. The "~"
    // is plain text that file functions do not expand.
    if (!home || home->empty()) return std::string("~/Desktop");
    return *home + "/Desktop";
  }();
  return folder;
}

// Returns a copy made under the lock, so a later set_DB_PATH cannot change or free the text a
// caller holds.
std::optional<std::string> DB_PATH() {
  std::lock_guard lock(db_path_mutex);
  return db_path_value;
}

// Passing no value clears the path again, and DB_PATH() then reports none.
void set_DB_PATH(std::optional<std::string> path) {
  std::lock_guard lock(db_path_mutex);
  db_path_value = std::move(path);
}

// The codes are text, so each one below 100 is listed twice, bare and padded to three digits: "1"
// and "001" both match, "01" does not. A new short code needs both spellings. The padded ones
// stand at the end, so the list is not sorted and a binary search would miss entries.
const std::vector<std::string> VALID_BANK_CODES = {
    "1",   "2",   "3",   "4",   "6",   "10",  "16",  "30",  "39",  "100", "177", "219", "241", "242",
    "245", "250", "260", "265", "269", "270", "275", "277", "290", "294", "301", "303", "307", "308",
    "309", "310", "314", "315", "318", "320", "321", "322", "323", "326", "327", "328", "330", "332",
    "334", "335", "338", "340", "343", "344", "345", "346", "347", "349", "352", "355", "356", "357",
    "358", "359", "360", "361", "362", "365", "366", "368", "370", "372", "374", "376", "377", "378",
    "381", "382", "383", "507", "509", "522", "532", "536", "540", "548", "550", "551", "568", "570",
    "580", "590", "597", "603", "604", "606", "608", "612", "614", "618", "621", "623", "626", "627",
    "701", "702", "703", "809", "815", "819", "828", "829", "839", "849", "853", "865", "869", "879",
    "889", "890", "899", "001", "002", "003", "004", "006", "010", "016", "030", "039"};

// Short numbers again appear in both spellings, which must carry the same length, as "16" and
// "016" both have 9. Many valid codes, such as "6", have no entry, so a lookup has to allow for
// finding nothing.
const std::vector<std::pair<std::string, int>> BANK_ACCOUNT_LENGTHS = {
    {"1", 7},   {"2", 7},   {"3", 7},   {"4", 7},   {"10", 7},  {"16", 9},  {"30", 7},
    {"39", 7},  {"219", 9}, {"260", 10}, {"614", 9}, {"001", 7}, {"002", 7}, {"003", 7},
    {"004", 7}, {"010", 7}, {"016", 9}, {"030", 7}, {"039", 7}};

// The order matters as well as the wording: "Memo 2" is the fifth title and stands before "Memo
// 1", the seventh.
const std::vector<std::string> CSV_HEADERS = {
    "Debit/credit",         "Transaction code",        "Amount",
    "Due date",             "Memo 2 (Sundry data)",    "Receiver name",
    "Memo 1 (Cross reference)", "Receiver bank number", "Receiver transit number",
    "Receiver account number"};

// The names in braces are placeholders, each used once; renaming one here means renaming it where
// the text is filled in. The text itself begins with a line break.
const std::string EMAIL_TEMPLATE =
    "\nDear {vendor_name},\n\n"
    "A payment of ${amount} has been sent to your account ending in {account_last4} on {date}.\n\n"
    "Reference Number: {reference}\n\n"
    "If you have any questions, please contact {support_email}.\n\n"
    "Thank you,\n"
    "{sender_name}\n";

const std::string SUPPORT_ACCESS_SALT = "quorvane-support-access";

// Used for sealing when the data folder's assets hold no key file of their own. It must stay an
// RSA key in the "PUBLIC KEY" form, or support_key() in crypto.cpp refuses it and sealing fails.
// The PEM reader skips the blank line at the start, but the line breaks around the BEGIN and END
// lines are needed.
const std::string SUPPORT_PUBLIC_KEY_PEM =
    "\n-----BEGIN PUBLIC KEY-----\n"
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAzAbRjraOLOL/BwF3qvXd\n"
    "3P43exHpKXLukm8knix/tyrV+qkS47MUsFabpZcUXsE5DjBPHPE8/HXKCjTFbjD6\n"
    "cH8Jd9rtW6hB7jlkjifpql4u0mXkO1MI3M9ZEFmulQ5eLqOocAvQa9kU0hxn0z+6\n"
    "4FxhgkONB+xPvF3/BB68lfyfisLJKnUjhjFvSTLtLSiTHyen2rVeshHBTIPTsQyq\n"
    "xKEX1qeEuZ4n3+k3no9UZO5whAF9I9SA81ngcnqvSVFY9icNmMoV9hDeJN5zl5G7\n"
    "JW5+1mrYPOKXfscme0YT5RgLGuIoK0FMu6s9RjRSx9Oo5kUCz7dOBzsgIqkrRNkx\n"
    "OQIDAQAB\n"
    "-----END PUBLIC KEY-----\n";

// The compiler joins these pieces with nothing between them, so a piece that ends in mid-sentence
// needs its closing space, or two words run together.
const std::string TERMS_OF_SERVICE =
    "\nTERMS OF SERVICE\n\n"
    "1. PRIVATE AGREEMENT\n\n"
    "These Terms of Service are a private agreement between Quorvane and you, the user of this "
    "software. By installing, opening or otherwise using the software you accept these terms in "
    "full. If you do not accept them, you must not use the software.\n\n"
    "2. NO WARRANTY\n\n"
    "THE SOFTWARE IS PROVIDED \"AS IS\" AND \"AS AVAILABLE\", WITHOUT WARRANTY OF ANY KIND, EXPRESS "
    "OR IMPLIED. QUORVANE DISCLAIMS ALL IMPLIED WARRANTIES, INCLUDING ANY WARRANTY OF "
    "MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE, ACCURACY AND NON-INFRINGEMENT.\n\n"
    "3. NO LIABILITY\n\n"
    "IN NO EVENT SHALL QUORVANE BE LIABLE FOR ANY DIRECT, INDIRECT, INCIDENTAL, SPECIAL, "
    "CONSEQUENTIAL OR EXEMPLARY DAMAGES OF ANY KIND, INCLUDING LOSS OF FUNDS, DATA OR PROFITS, "
    "ARISING FROM OR IN CONNECTION WITH THE USE OF OR INABILITY TO USE THE SOFTWARE, EVEN IF "
    "ADVISED OF THE POSSIBILITY OF SUCH DAMAGES.\n\n"
    "4. USER RESPONSIBILITY\n\n"
    "You alone are responsible for checking every file, record, amount, bank number and message "
    "that the software produces. In particular, you must verify each payment file before you "
    "upload it to your bank or make any payment with it, and for keeping the vendor details, "
    "institution, transit and account numbers that you enter correct and up to date. The software "
    "is a tool that assists you; it does not review, approve or authorise any payment.\n\n"
    "5. DATA SECURITY\n\n"
    "You are responsible for the security of the data you enter into the software, of the "
    "computer it runs on and of your password. Quorvane makes no representation about the "
    "security of that data, and you should keep your own backups of the database and of every "
    "file that you export. You must keep your password to yourself and choose one that others "
    "cannot guess.\n\n"
    "6. MODIFICATIONS TO TERMS\n\n"
    "Quorvane may change these terms at any time without notice. Your continued use of the "
    "software after a change means that you accept the changed terms.\n\n"
    "7. GOVERNING LAW\n\n"
    "These terms are governed by the laws of the jurisdiction in which Quorvane operates, without "
    "regard to its conflict-of-law rules.\n\n"
    "8. ENTIRE AGREEMENT\n\n"
    "These terms are the entire agreement between you and Quorvane about the software and "
    "supersede every earlier agreement, proposal or understanding about it.\n";

}  // namespace quorvane::utils::constants
