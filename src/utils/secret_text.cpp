// The wiping holder of one secret text.
#include "utils/secret_text.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "utils/wipe.h"

namespace quorvane::utils {

namespace {

// Past every short-string buffer: the text always lives in a heap block a move hands over.
constexpr std::size_t kHeapCapacity = 64;

std::string on_heap(std::string_view text) {
  std::string out;
  out.reserve(std::max(kHeapCapacity, text.size()));
  out.assign(text);
  return out;  // returned in place: the block is not copied
}

}  // namespace

SecretText::SecretText(std::string_view text) : text_(on_heap(text)) {}

SecretText::SecretText(std::string&& text) : text_(on_heap(text)) {
  wipe_text(text);  // the whole buffer: text a shorter value left past the end goes too
  text.clear();
}

SecretText::~SecretText() { wipe(); }

SecretText::SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.text_.clear(); }

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    other.text_.clear();
  }
  return *this;
}

void SecretText::wipe() noexcept {
  OPENSSL_cleanse(text_.data(), text_.size());
  text_.clear();
}

}  // namespace quorvane::utils
