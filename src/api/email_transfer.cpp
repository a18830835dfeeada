// The e-mail settings transfer file: six key=value lines of the SMTP settings, written by
// the export (without the password) and read back by the import.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <system_error>

#include "api/api.h"
#include "api/method_frame.h"
#include "core/db/settings_ops.h"
#include "ui/settings_logic.h"
#include "utils/constants.h"
#include "utils/file_checks.h"
#include "utils/scratch_files.h"
#include "utils/text.h"

namespace quorvane::api {

namespace {

namespace fs = std::filesystem;
namespace text = utils::text;

const std::vector<std::string> kTransferKeys = {"smtp_server", "smtp_port", "smtp_security",
                                                "smtp_user",   "smtp_password", "sender_name"};

// True when `target` names the database file or one of its side files.
bool is_database_file(const fs::path& target, const std::string& db_path) {
  std::error_code ec;
  fs::path wanted = fs::weakly_canonical(fs::absolute(target, ec), ec);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    fs::path side = fs::weakly_canonical(fs::absolute(db_path + suffix, ec), ec);
    if (!side.empty() && side == wanted) return true;
  }
  return false;
}

// Writes `content` beside `target` and renames it into place, so a failure never leaves a
// half-written file; the file beside it is on the record of working files, so neither does
// a kill. Throws with the reason.
void write_whole_file(const fs::path& target, const std::string& content) {
  if (fs::is_directory(target)) throw std::runtime_error("[Errno 21] Is a directory: '" + target.string() + "'");
  const fs::path absolute = fs::absolute(target);
  try {
    utils::ScratchFile file(utils::ScratchPlace{absolute.parent_path(), absolute.filename().string() + ".part", ""});
    file.write_all(content);
    file.sync();
    if (::rename(file.path().c_str(), absolute.c_str()) != 0) {
      throw std::system_error(errno, std::generic_category(), "rename");
    }
    file.placed();
  } catch (const std::system_error& e) {
    throw std::runtime_error("Cannot write " + target.string() + ": " + e.code().message());
  }
}

// The file's lines (LF, CR LF or CR) as key/value pairs: first "=" splits, the key is
// trimmed, the value keeps its inner blanks; the last line of a key wins, in the place of
// its first.
Json parse_transfer_file(const std::string& content) {
  Json parsed = Json::object();
  std::size_t start = 0;
  while (start <= content.size()) {
    std::size_t end = content.find_first_of("\r\n", start);
    if (end == std::string::npos) end = content.size();
    std::string_view line = text::strip(std::string_view(content).substr(start, end - start));
    auto eq = line.find('=');
    if (!line.empty() && eq != std::string_view::npos) {
      parsed[std::string(text::strip(line.substr(0, eq)))] = std::string(line.substr(eq + 1));
    }
    if (end == content.size()) break;
    start = end + (content.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }
  return parsed;
}

const char* const kUpsertSetting =
    "INSERT INTO settings (key, value, encrypted, value_blob, salt, user_encrypted_key, support_encrypted_key) "
    "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value, "
    "encrypted = excluded.encrypted, value_blob = excluded.value_blob, salt = excluded.salt, "
    "user_encrypted_key = excluded.user_encrypted_key, support_encrypted_key = excluded.support_encrypted_key";

core::db::Statement plain_setting(const std::string& key, const std::string& value) {
  return {kUpsertSetting, {key, value, 0, nullptr, nullptr, nullptr, nullptr}};
}

// Stores the six SMTP settings of a transfer file in one transaction, or none of them.
// Values are normalised as the settings screen saves them: the security mode is "ssl" or
// "tls", an empty password keeps the stored one (the file never carries one), the rest is
// stored as read. A changed connection setting closes the notice gate until a test passes.
void store_transfer_settings(core::db::Database& db, const Json& parsed) {
  auto text_of = [&](const std::string& key) { return parsed[key].get<std::string>(); };
  const std::string port(text::strip(text_of("smtp_port")));
  if (!port.empty()) {
    auto number = text::parse_int(port);
    if (!number || *number < 1 || *number > 65535) {
      throw std::invalid_argument("Invalid SMTP port in the settings file: " + port);
    }
  }
  std::string security = text::lower(text::strip(text_of("smtp_security")));
  if (security != "ssl" && security != "tls") security = "tls";
  const std::vector<std::pair<std::string, std::string>> plain = {{"smtp_server", text_of("smtp_server")},
                                                                  {"smtp_port", text_of("smtp_port")},
                                                                  {"smtp_security", security},
                                                                  {"smtp_user", text_of("smtp_user")},
                                                                  {"sender_name", text_of("sender_name")}};
  const std::string password = text_of("smtp_password");
  bool changed = !password.empty() && db.settings->get_setting("smtp_password").value_or("") != password;
  std::vector<core::db::Statement> statements;
  for (const auto& [key, value] : plain) {
    if (key != "sender_name" && db.settings->get_setting(key).value_or("") != value) changed = true;
    statements.push_back(plain_setting(key, value));
  }
  const auto valid_flag = [&](std::vector<core::db::Statement>& all) {
    if (changed) all.push_back(plain_setting("smtp_valid", "false"));
    return db.execute_transaction(all);
  };
  if (password.empty()) {
    (void)valid_flag(statements);
    return;
  }
  // Sealed before the transaction: the key derivation never runs under the statement lock.
  (void)db.write_sealed([&] { return db.encrypt_data(password); },
                        [&](const utils::EncryptedText& sealed) {
                          auto all = statements;
                          all.push_back({kUpsertSetting,
                                         {"smtp_password", nullptr, 1, sealed.encrypted_data, sealed.user_salt,
                                          sealed.user_encrypted_key, sealed.support_encrypted_key}});
                          return valid_flag(all);
                        });
}

}  // namespace

Json Api::export_email_settings(const Json& file_path) {
  return guarded([&] {
    if (!truthy(file_path) || text::strip(text_form(file_path)).empty()) return failure_record("Invalid file path");
    const std::string path = text_form(file_path);
    utils::check_write_target(path);
    if (is_database_file(path, db_->get_db_path())) {
      throw std::runtime_error("Refusing to write the e-mail settings over the database file");
    }
    Json settings = settings_logic_->load_settings();
    std::string content;
    for (const auto& key : kTransferKeys) {
      // The password stays in this installation: the file is meant to be passed around.
      Json value = key == "smtp_password" ? Json("") : settings.value(key, Json(""));
      content += key + "=" + text_form(value) + "\n";
    }
    write_whole_file(path, content);
    return Json{{"success", true}, {"message", "Email settings exported to: " + path}};
  });
}

Json Api::import_email_settings(const Json& file_path) {
  return guarded([&] {
    const std::string path = truthy(file_path) ? text_form(file_path) : "";
    std::error_code ec;
    if (path.empty() || !fs::exists(path, ec)) return failure_record("Settings file not found");
    const std::string content = utils::read_regular_text_file(path, utils::constants::MAX_SETTINGS_FILE_BYTES);
    if (!text::is_valid_utf8(content)) throw std::runtime_error("The settings file is not UTF-8 text: " + path);
    Json parsed = parse_transfer_file(content);
    std::string missing;
    for (const auto& key : kTransferKeys) {
      if (!parsed.contains(key)) missing += (missing.empty() ? "" : ", ") + key;
    }
    if (!missing.empty()) return failure_record("Missing settings: " + missing);
    store_transfer_settings(*db_, parsed);
    return Json{{"success", true}, {"message", "Email settings imported"}};
  });
}

}  // namespace quorvane::api
