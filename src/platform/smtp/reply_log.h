// The SMTP server's replies of one connection, read from the lines it sends.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::platform::smtp {

class ReplyLog {
 public:
  // Takes raw incoming bytes; lines may arrive split or several at once.
  void feed(std::string_view bytes);

  // "550 5.1.1 No such user": the last complete reply, its lines joined by spaces,
  // control characters shown as '?'; empty when there was none.
  [[nodiscard]] std::string last_reply() const;
  [[nodiscard]] int last_code() const;           // 0 when there was no reply
  // The last reply with a code of 400 or more, in the form of last_reply(); else last_reply().
  [[nodiscard]] std::string last_failure() const;
  [[nodiscard]] size_t count() const { return count_; }  // complete replies so far
  [[nodiscard]] bool greeted() const { return greeted_; }  // a 220 greeting arrived
  [[nodiscard]] bool offers_auth() const { return offers_auth_; }  // the last EHLO reply listed AUTH
  [[nodiscard]] bool login_accepted() const { return login_accepted_; }  // a 235 reply arrived

 private:
  struct Reply {
    int code = 0;
    std::vector<std::string> lines;  // the text after "NNN-" / "NNN "
  };
  void take_line(std::string line);
  void finish(Reply reply);
  static std::string text_of(const Reply& reply);

  std::string pending_;           // bytes after the last line end
  Reply current_;                 // lines of a multi-line reply still open
  std::deque<Reply> recent_;      // the last few complete replies, oldest first
  bool greeted_ = false;
  bool next_is_ehlo_ = false;     // a 220 came (greeting or TLS ready): the next 250 answers EHLO
  bool offers_auth_ = false;
  bool login_accepted_ = false;
  size_t count_ = 0;
};

}  // namespace quorvane::platform::smtp
