/*
 * Builds error records in slots that the caller owns. Every setter leaves a NULL slot or an
 * already filled slot alone, formats the message and allocates the record. When either allocation
 * fails, the slot gets the static oom_error, which error_free recognises and never releases.
 * error_set_from_errno joins the caller's text with strerror's text for code.
 */
#include "error.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "check.h"
#include "mem.h"
#include "str.h"

namespace {
char oom_error_message[] = "Out of memory";

#ifdef KIRVA_APP_BUILD
// Application builds end the errno message with a newline, while library builds leave it bare.
constexpr const char* kErrnoFormat = "%s: %s\n";
constexpr const char* kErrnoOnlyFormat = "%s\n";
#else
constexpr const char* kErrnoFormat = "%s: %s";
constexpr const char* kErrnoOnlyFormat = "%s";
#endif

bool slot_free(Error** error) { return error != nullptr && *error == nullptr; }

void store(Error** error, int32_t code, char* message) {
    if (message == nullptr) {
        *error = &oom_error;
        return;
    }
    auto* record = static_cast<Error*>(mem_alloc(sizeof(Error)));
    // The message is freed and the shared record stands in, so a failed record allocation leaks
    // nothing.
    if (record == nullptr) {
        std::free(message);
        *error = &oom_error;
        return;
    }
    record->code = code;
    record->message = message;
    *error = record;
}
}  // namespace

Error oom_error = {ENOMEM, oom_error_message};

void error_set(Error** error, int32_t code, const char* format, ...) {
    if (!slot_free(error)) return;
    va_list ap;
    va_start(ap, format);
    char* message = str_vaprint(format, ap);
    va_end(ap);
    store(error, code, message);
}

void error_set_from_errno(Error** error, int32_t code, const char* format, ...) {
    if (!slot_free(error)) return;
    va_list ap;
    va_start(ap, format);
    char* text = str_vaprint(format, ap);
    va_end(ap);
    const char* system_text = std::strerror(code);
    // If the caller's text could not be formatted, the system's text alone becomes the message.
    if (text == nullptr) {
        error_set(error, code, kErrnoOnlyFormat, system_text);
        return;
    }
    error_set(error, code, kErrnoFormat, text, system_text);
    std::free(text);
}

void error_set_oom(Error** error) {
    if (slot_free(error)) *error = &oom_error;
}

void error_free(Error* error) {
    KIRVA_CHECK(error != NULL);
    if (error == &oom_error) return;
    std::free(error->message);
    std::free(error);
}

void error_free_nullify(Error** error) {
    KIRVA_CHECK(error != NULL);
    error_free(*error);
    *error = nullptr;
}

extern "C" KIRVA_API void kirva_free_error(KirvaError* error) { error_free(error); }
