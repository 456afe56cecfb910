/*
 * Checks, repairs and escapes byte strings as UTF-8: every function walks the text with
 * sequence_length, taking a whole well-formed sequence at a time and handling one byte at a time
 * where no sequence starts.
 */
#include "text_utf8.h"

#include <cstdint>
#include <cstdio>

namespace kirva_cli {

namespace {

// Length of the well-formed UTF-8 sequence at text[i], or 0 when the byte there starts none.
size_t sequence_length(std::string_view text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
    const uint8_t b0 = byte(i);
    if (b0 < 0x80) return 1;
    size_t n;
    // Only the second byte gets a narrowed range; later continuation bytes need only the 10xxxxxx
    // pattern checked below.
    uint8_t lo = 0x80, hi = 0xbf;  // range of the second byte
    if (b0 >= 0xc2 && b0 <= 0xdf)
        n = 2;
    else if (b0 >= 0xe0 && b0 <= 0xef) {
        n = 3;
        if (b0 == 0xe0)
            lo = 0xa0;  // overlong
        else if (b0 == 0xed)
            hi = 0x9f;  // surrogates
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        n = 4;
        if (b0 == 0xf0)
            lo = 0x90;  // overlong
        else if (b0 == 0xf4)
            hi = 0x8f;  // past U+10FFFF
    } else {
        return 0;
    }
    // A lead byte whose sequence would run past the end counts as not starting one.
    if (text.size() - i < n) return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (size_t k = 2; k < n; ++k)
        if ((byte(i + k) & 0xc0) != 0x80) return 0;
    return n;
}

void append_hex(std::string& out, const char* form, unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, form, value);
    out += text;
}

}  // namespace

bool is_utf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const size_t n = sequence_length(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_or_replaced(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t n = sequence_length(text, i);
        if (n == 0) {
            // One replacement per rejected byte: a three-byte sequence cut after two bytes gives
            // two U+FFFD, since its second byte starts nothing either.
            out += "\xef\xbf\xbd";
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string escaped_bytes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t n = sequence_length(text, i);
        if (n == 0) {
            append_hex(out, "\\x%02x", static_cast<uint8_t>(text[i]));
            ++i;
        } else {
            // The backslash is doubled so that a literal \x in the input cannot be mistaken for an
            // escaped byte.
            if (text[i] == '\\') out += '\\';
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t n = sequence_length(text, i);
        const auto b0 = static_cast<uint8_t>(text[i]);
        if (n == 0) {
            append_hex(out, "\\x%02x", b0);
        } else if (n == 1 && (b0 < 0x20 || b0 == 0x7f || b0 == '\\')) {
            if (b0 == '\n')
                out += "\\n";
            else if (b0 == '\t')
                out += "\\t";
            else if (b0 == '\r')
                out += "\\r";
            else if (b0 == '\\')
                out += "\\\\";
            else
                append_hex(out, "\\x%02x", b0);
        } else if (n == 2 && b0 == 0xc2 && static_cast<uint8_t>(text[i + 1]) < 0xa0) {
            // C2 followed by 80 to 9F encodes U+0080 to U+009F, so the second byte is the code
            // point itself; C2 A0 and above are kept as they are.
            append_hex(out, "\\u%04x", static_cast<uint8_t>(text[i + 1]));  // C1 controls
        } else {
            out.append(text.substr(i, n));
        }
        // An invalid byte advances by one, since n is 0 there.
        i += n == 0 ? 1 : n;
    }
    return out;
}

}  // namespace kirva_cli
