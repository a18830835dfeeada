// Overwriting secret text in place before its memory is let go.
#pragma once

#include <string>

namespace quorvane::utils {

// Zeroes every byte of the string's buffer, its whole capacity (so a short string's inline
// buffer, and text that a move or a shorter value left past the end, go too). Afterwards the
// text is as many zero bytes as it had characters, and the buffer is its owner's to free.
void wipe_text(std::string& text) noexcept;

}  // namespace quorvane::utils
