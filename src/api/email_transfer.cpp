// The e-mail settings transfer file: six key=value lines of the SMTP settings, written by
// the export (without the password) and read back by the import.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/api.h"
#include "api/method_frame.h"
#include "ui/settings_logic.h"
#include "utils/text.h"

namespace quorvane::api {

namespace {

namespace fs = std::filesystem;
namespace text = utils::text;

const std::vector<std::string> kTransferKeys = {"smtp_server", "smtp_port", "smtp_security",
                                                "smtp_user",   "smtp_password", "sender_name"};

std::string path_text(const Json& value) { return value.is_string() ? value.get<std::string>() : text_form(value); }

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
// half-written file. Throws with the reason.
void write_whole_file(const fs::path& target, const std::string& content) {
  if (fs::is_directory(target)) throw std::runtime_error("[Errno 21] Is a directory: '" + target.string() + "'");
  std::string pattern = target.string() + ".partXXXXXX";
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("Cannot write " + target.string() + ": " + std::strerror(errno));
  ::close(fd);
  {
    std::ofstream out(pattern, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    if (!out) {
      ::unlink(pattern.c_str());
      throw std::runtime_error("Cannot write " + target.string());
    }
  }
  std::error_code ec;
  fs::rename(pattern, target, ec);
  if (ec) {
    ::unlink(pattern.c_str());
    throw std::runtime_error("Cannot write " + target.string() + ": " + ec.message());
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

}  // namespace

Json Api::export_email_settings(const Json& file_path) {
  return guarded([&] {
    if (!truthy(file_path) || text::strip(path_text(file_path)).empty()) return failure_record("Invalid file path");
    const std::string path = path_text(file_path);
    if (is_database_file(path, db_->get_db_path())) {
      throw std::runtime_error("Refusing to write the e-mail settings over the database file");
    }
    Json settings = settings_logic_->load_settings();
    std::string content;
    for (const auto& key : kTransferKeys) {
      // The password stays in this installation: the file is meant to be passed around.
      Json value = key == "smtp_password" ? Json("") : settings.value(key, Json(""));
      content += key + "=" + (value.is_string() ? value.get<std::string>() : text_form(value)) + "\n";
    }
    write_whole_file(path, content);
    return Json{{"success", true}, {"message", "Email settings exported to: " + path}};
  });
}

Json Api::import_email_settings(const Json& file_path) {
  return guarded([&] {
    const std::string path = truthy(file_path) ? path_text(file_path) : "";
    std::error_code ec;
    if (path.empty() || !fs::exists(path, ec)) return failure_record("Settings file not found");
    if (fs::is_directory(path)) throw std::runtime_error("[Errno 21] Is a directory: '" + path + "'");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read " + path);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    const std::string content = buffer.str();
    if (!text::is_valid_utf8(content)) throw std::runtime_error("The settings file is not UTF-8 text: " + path);
    Json parsed = parse_transfer_file(content);
    std::string missing;
    for (const auto& key : kTransferKeys) {
      if (!parsed.contains(key)) missing += (missing.empty() ? "" : ", ") + key;
    }
    if (!missing.empty()) return failure_record("Missing settings: " + missing);
    // Only the six SMTP settings are taken, normalised like the settings screen's save (an
    // empty password keeps the stored one; a changed connection closes the notice gate).
    Json six = Json::object();
    for (const auto& key : kTransferKeys) six[key] = parsed[key];
    const std::string port_text = six["smtp_port"].get<std::string>();
    if (auto port = text::strip(port_text); !port.empty()) {
      auto number = text::parse_int(port);
      if (!number || *number < 1 || *number > 65535) {
        throw std::invalid_argument("Invalid SMTP port in the settings file: " + std::string(port));
      }
    }
    if (!settings_logic_->save_settings(six)) throw std::runtime_error("Failed to store the e-mail settings");
    return Json{{"success", true}, {"message", "Email settings imported"}};
  });
}

}  // namespace quorvane::api
