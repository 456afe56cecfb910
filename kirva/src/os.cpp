/*
 * Splits and joins paths that may use either separator, a drive prefix or a UNC share. Components
 * are joined with a backslash. The name and parent helpers treat roots such as a lone separator, a
 * drive root or a bare server and share as their own parents. Results that are not pointers into
 * the input are fresh heap blocks from mem_alloc or str_dup, which the caller frees.
 */
#include "os.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "mem.h"
#include "str.h"

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool has_drive_prefix(std::string_view path) {
    return path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
}

// Returns a NUL-terminated heap copy, or nullptr when mem_alloc fails and the out-of-memory
// handler returns.
char* copy_of(std::string_view text) {
    auto* copy = static_cast<char*>(mem_alloc(text.size() + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

// Index just behind the name that starts at `from`: the next separator or the end.
size_t name_end(std::string_view path, size_t from) {
    while (from < path.size() && !is_separator(path[from])) ++from;
    return from;
}

}  // namespace

char* os_build_path(const char* first_component, ...) {
    char* path = nullptr;
    size_t length = 0;
    va_list ap;
    va_start(ap, first_component);
    for (const char* component = first_component; component != nullptr;
         component = va_arg(ap, const char*)) {
        size_t n = std::strlen(component);
        // Empty components are skipped, so if every component is empty the result stays nullptr.
        if (n == 0) continue;
        // A backslash is inserted only when the path so far does not end in a separator and the
        // component does not start with one: "a", "b/" and "c" give a\b/c.
        bool join =
            path != nullptr && !is_separator(path[length - 1]) && !is_separator(component[0]);
        size_t new_length = length + (join ? 1 : 0) + n;
        // path is null on the first pass, so mem_realloc then allocates; on failure the partial
        // path is freed.
        auto* grown = static_cast<char*>(mem_realloc(path, new_length + 1));
        if (grown == nullptr) {
            std::free(path);
            va_end(ap);
            return nullptr;
        }
        path = grown;
        if (join) path[length++] = '\\';
        // Copying n + 1 bytes keeps the terminating NUL, so path is a valid string after every
        // pass.
        std::memcpy(path + length, component, n + 1);
        length = new_length;
    }
    va_end(ap);
    return path;
}

int os_is_path_absolute(const char* path) {
    std::string_view p(path);
    if (!p.empty() && is_separator(p[0])) return 1;
    // Absolute means a leading separator or a drive letter followed by a separator; C:foo counts
    // as relative.
    return has_drive_prefix(p) && p.size() > 2 && is_separator(p[2]);
}

const char* os_filename(const char* path) {
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p)
        if (is_separator(*p)) name = p + 1;
    return name;
}

char* os_basename(const char* path) {
    std::string_view p(path);
    if (p.empty()) return str_dup(".");
    size_t end = p.size();
    while (end > 0 && is_separator(p[end - 1])) --end;
    if (end == 0) return str_dup("\\");
    const size_t e = end - 1;
    // A bare drive such as C: is treated as its own root.
    if (e == 1 && has_drive_prefix(p)) return str_dup("\\");
    if (e == 2 && is_separator(p[0]) && is_separator(p[1]) && (p[2] == '.' || p[2] == '?'))
        return str_dup("\\");
    for (size_t i = e + 1; i-- > 0;) {
        if (!is_separator(p[i])) continue;
        bool long_drive_root = i == 3 && e == 5 && is_separator(p[0]) && is_separator(p[1]) &&
                               p[2] == '?' && has_drive_prefix(p.substr(4));
        if (long_drive_root) return str_dup("\\");
        return copy_of(p.substr(i + 1, e - i));
    }
    // With no separator at all, a drive prefix is skipped: C:foo yields foo.
    size_t from = has_drive_prefix(p) ? 2 : 0;
    return copy_of(p.substr(from, end - from));
}

char* os_dirname(const char* path) {
    std::string_view p(path);
    size_t last = p.find_last_of("/\\");
    if (last == std::string_view::npos) {
        if (has_drive_prefix(p)) {
            // A drive with no separator, such as C:foo, has C:. as its parent.
            const char drive[] = {p[0], ':', '.', '\0'};
            return str_dup(drive);
        }
        return str_dup(".");
    }
    size_t pos = last;
    while (pos > 0 && is_separator(p[pos])) --pos;

    if (pos == 1 && has_drive_prefix(p)) return copy_of(p.substr(0, 3));

    // A UNC path starts with two separators and a server name; for //srv/share/f, server_end is 5
    // and share_end 11, so the parent keeps the share and its separator: //srv/share/.
    bool unc = p.size() > 2 && is_separator(p[0]) && is_separator(p[1]) && !is_separator(p[2]);
    if (unc && pos >= 2) {
        size_t server_end = name_end(p, 2);
        // When the last separator ends the server name, as in //srv/share, the whole path plus a
        // backslash is the parent, so a share is its own root.
        if (server_end == pos + 1) return str_concat(nullptr, path, "\\", nullptr);
        if (server_end < p.size()) {
            size_t share_end = name_end(p, server_end + 1);
            if (share_end == pos + 1) return copy_of(p.substr(0, pos + 2));
        }
    }
    return copy_of(p.substr(0, pos + 1));
}

// The path argument is ignored; every path gets the same limit.
size_t os_name_max(const char*) { return 4096; }

int os_chmod(const char* path, uint16_t mode) { return chmod(path, mode); }

int os_remove(const char* path) { return std::remove(path); }
