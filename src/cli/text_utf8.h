// Text from files and names is bytes: what is not UTF-8 must not stop a JSON writer or a
// drawing, and control characters must not reach a terminal.
#pragma once

#include <string>
#include <string_view>

namespace kirva_cli {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF).
bool is_utf8(std::string_view text);

// `text` with every byte that is not part of well-formed UTF-8 replaced by U+FFFD.
std::string utf8_or_replaced(std::string_view text);

// `text` as UTF-8 that gives back the exact bytes: a byte that is not part of well-formed
// UTF-8 becomes "\xHH" (two lower-case hex digits) and a backslash becomes "\\".
std::string escaped_bytes(std::string_view text);

// `text` for a terminal: control characters (C0, DEL and C1) as "\n", "\t", "\r" or "\xHH"
// ("\u0085" for C1), a backslash as "\\", bytes that are not UTF-8 as "\xHH".
std::string printable(std::string_view text);

}  // namespace kirva_cli
