// Splits the server's bytes into replies and remembers what the client needs of them.
#include "platform/smtp/reply_log.h"

#include <cctype>

namespace quorvane::platform::smtp {
namespace {

// Received bytes wait in a buffer until a line feed ends a line. Lines that begin with a
// three-digit code build up one reply, and a line without a hyphen after its code closes it.
// Closing updates the flags, the count and a short history that the text and code queries read.
// The client's read loop waits for that count to change.
constexpr size_t kMaxLine = 512;     // a longer line is cut: the server's text is only shown
constexpr size_t kMaxPending = 4096;  // bytes without a line end that are kept
constexpr size_t kMaxLines = 32;     // lines kept of one reply
constexpr size_t kKeptReplies = 8;

std::string printable(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, kMaxLine)) {
    auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7F) ? '?' : c;
  }
  return out;
}

}  // namespace

void ReplyLog::feed(std::string_view bytes) {
  pending_.append(bytes);
  size_t start = 0;
  for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string_view line(pending_.data() + start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    take_line(std::string(line));
  }
  // Only the unfinished tail stays for the next call; beyond the limit its later bytes are
  // dropped, so memory stays bounded.
  pending_.erase(0, start);
  if (pending_.size() > kMaxPending) pending_.resize(kMaxPending);
}

void ReplyLog::take_line(std::string line) {
  bool coded = line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) &&
               std::isdigit(static_cast<unsigned char>(line[1])) &&
               std::isdigit(static_cast<unsigned char>(line[2])) && (line.size() == 3 || line[3] == ' ' || line[3] == '-');
  if (!coded) return;
  int code = std::stoi(line.substr(0, 3));
  bool more = line.size() > 3 && line[3] == '-';
  current_.code = code;
  // "250-AUTH PLAIN" keeps "AUTH PLAIN", while a bare "250" keeps an empty entry. Lines past the
  // limit are dropped, but their code still counts.
  if (current_.lines.size() < kMaxLines) current_.lines.push_back(printable(line.size() > 4 ? line.substr(4) : ""));
  if (!more) {
    finish(std::move(current_));
    current_ = Reply{};
  }
}

void ReplyLog::finish(Reply reply) {
  // STARTTLS is also answered with 220, so the capabilities are read afresh after the upgrade.
  if (reply.code == 220) {
    greeted_ = true;
    next_is_ehlo_ = true;
  } else if (next_is_ehlo_) {
    next_is_ehlo_ = false;
    offers_auth_ = false;
    if (reply.code == 250) {
      for (size_t i = 1; i < reply.lines.size(); ++i) {
        std::string_view l = reply.lines[i];
        if (l.size() >= 4 && (l.substr(0, 4) == "AUTH" || l.substr(0, 4) == "auth") &&
            (l.size() == 4 || l[4] == ' ' || l[4] == '=')) {
          offers_auth_ = true;
        }
      }
    }
  }
  if (reply.code == 235) login_accepted_ = true;
  ++count_;
  recent_.push_back(std::move(reply));
  if (recent_.size() > kKeptReplies) recent_.pop_front();
}

// Searches newest first, so after 535 and then 221 it still gives the 535 text.
std::string ReplyLog::last_failure() const {
  for (auto it = recent_.rbegin(); it != recent_.rend(); ++it)
    if (it->code >= 400) return text_of(*it);
  return last_reply();
}

std::string ReplyLog::last_reply() const { return recent_.empty() ? "" : text_of(recent_.back()); }

std::string ReplyLog::text_of(const Reply& r) {
  std::string text = std::to_string(r.code);
  for (const auto& l : r.lines) {
    if (!l.empty()) text += " " + l;
  }
  return text;
}

int ReplyLog::last_code() const { return recent_.empty() ? 0 : recent_.back().code; }

}  // namespace quorvane::platform::smtp
