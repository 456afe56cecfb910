// The metadata report of one recording.
#include "batch/report.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "batch/app_error.h"
#include "str.h"

namespace {

constexpr const char* kTimePattern = "%Y-%M-%DT%h:%m:%s.%u";
// What a time that the calendar conversion cannot handle shows in the report.
constexpr const char* kInvalidTime = "invalid";

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, FreeDeleter>;

struct KirvaFileCloser {
    void operator()(KirvaFile* file) const { kirva_close_file(file); }
};

void set_error(GError** error, const char* format, ...) G_GNUC_PRINTF(2, 3);
void set_error(GError** error, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    char* message = g_strdup_vprintf(format, ap);
    va_end(ap);
    g_set_error_literal(error, APP_ERROR, GAPP_ERROR_FAILED, message);
    g_free(message);
}

void set_errno_error(GError** error, int errnum) {
    // g_strerror is safe on worker threads, unlike strerror.
    set_error(error, "%s", g_strerror(errnum));
}

void set_short_table_error(GError** error, int32_t n_read, int32_t count) {
    set_error(error, "Read %ld PPS, expected %ld", static_cast<long>(n_read),
              static_cast<long>(count));
}

// The start time or a mark time in the standard pattern, or the marker for a time that
// cannot be converted; buffer holds 27 bytes.
const char* format_time(char (&buffer)[27], KirvaTime t) {
    return kirva_format_time(buffer, kTimePattern, t) != nullptr ? buffer : kInvalidTime;
}

void format_tag(char (&tag)[64], const KirvaFileInfo& info) {
    if (info.format & KIRVA_FORMAT_KIRVA)
        std::snprintf(tag, sizeof tag, "%s%d", "KIRVA", info.version);
    else if (info.format & KIRVA_FORMAT_SL)
        std::snprintf(tag, sizeof tag, "SL");
    else
        std::snprintf(tag, sizeof tag, "WAV");
}

// A recording opened whatever its name states no start when it has neither a station record
// nor a station name: the report says so rather than showing 1970.
bool start_unknown(const KirvaFileInfo& info, const ReportOptions& options) {
    return options.any_name && info.start == 0 && !(info.format & KIRVA_FORMAT_KIRVA);
}

void write_report(FILE* out, const KirvaFileInfo& info, const KirvaPPS* pps, const char* duration,
                  const ReportOptions& options) {
    const int verbose = options.verbose;
    char tag[64];
    format_tag(tag, info);
    char time_text[27];
    std::fprintf(out, "format = %s\n", tag);
    std::fprintf(out, "sample_rate = %f\n", info.sample_rate);
    std::fprintf(out, "channels = %d\n", info.n_channels);
    std::fprintf(out, "frames = %lld\n", static_cast<long long>(info.n_frames));
    std::fprintf(out, "start = %s\n",
                 start_unknown(info, options) ? "unknown" : format_time(time_text, info.start));
    std::fprintf(out, "duration = %s\n", duration);
    if (verbose) {
        std::fprintf(out, "beacon_code = %s\n", info.beacon_code);
        std::fprintf(out, "beacon_latitude = %f\n", info.beacon_latitude);
        std::fprintf(out, "beacon_longitude = %f\n", info.beacon_longitude);
        std::fprintf(out, "beacon_altitude = %f\n", info.beacon_altitude);
        std::fprintf(out, "beacon_frequency = %f\n", info.beacon_frequency);
        std::fprintf(out, "beacon_power = %f\n", info.beacon_power);
        std::fprintf(out, "beacon_polarisation = %d\n", info.beacon_polarisation);
        std::fprintf(out, "station_code = %s\n", info.station_code);
        std::fprintf(out, "antenna_id = %d\n", info.antenna_id);
        std::fprintf(out, "antenna_latitude = %f\n", info.antenna_latitude);
        std::fprintf(out, "antenna_longitude = %f\n", info.antenna_longitude);
        std::fprintf(out, "antenna_altitude = %f\n", info.antenna_altitude);
        std::fprintf(out, "antenna_azimuth = %f\n", info.antenna_azimuth);
        std::fprintf(out, "antenna_elevation = %f\n", info.antenna_elevation);
        std::fprintf(out, "lo_frequency = %f\n", info.lo_frequency);
    }
    std::fprintf(out, "pps = %lld\n", static_cast<long long>(info.n_pps));
    for (KirvaCount i = 0; i < info.n_pps; ++i) {
        std::fprintf(out, "%10lld ", static_cast<long long>(pps[i].position));
        if (info.version > 2)
            // Whole seconds only: the first 19 characters, date and time.
            std::fprintf(out, "%.19s\n", format_time(time_text, pps[i].time));
        else
            std::fprintf(out, "%9.3f\n", static_cast<double>(pps[i].time) / 1000000.0);
    }
}

// The temporary reports being written right now, so that a process that has to end at once
// can remove them first.  A name is entered before its file is created and the lock is never
// held across a file-system call of a worker, so an open that hangs cannot delay the end.
struct Temporaries {
    std::mutex mutex;
    std::set<std::string> paths;
    bool closed = false;
};

Temporaries& temporaries() {
    static Temporaries* registry = new Temporaries;  // never destroyed: used until _exit
    return *registry;
}

bool enter_temporary(const char* path) {
    Temporaries& registry = temporaries();
    std::lock_guard lock(registry.mutex);
    if (registry.closed) return false;
    registry.paths.insert(path);
    return true;
}

void forget_temporary(const char* path) {
    Temporaries& registry = temporaries();
    std::lock_guard lock(registry.mutex);
    registry.paths.erase(path);
}

// A new file beside the report, created exclusively so that concurrent runs never share one.
// Its name is the report's name cut short enough for the suffix to fit the limit on one
// name, so a report whose own name is that long can still be written.
int create_temp_file(const char* out_path, Owned<char>& temp_path) {
    static std::atomic<unsigned> counter{0};
    const char* name = std::strrchr(out_path, G_DIR_SEPARATOR);
    name = name != nullptr ? name + 1 : out_path;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[48];
        int suffix_len = std::snprintf(suffix, sizeof suffix, ".%ld.%u.tmp",
                                       static_cast<long>(getpid()), counter.fetch_add(1));
        size_t keep = std::min(std::strlen(name), static_cast<size_t>(NAME_MAX - suffix_len));
        temp_path.reset(
            str_print("%.*s%s", static_cast<int>(name - out_path + keep), out_path, suffix));
        if (!temp_path) {
            errno = ENOMEM;
            return -1;
        }
        if (!enter_temporary(temp_path.get())) {
            errno = EINTR;
            return -1;
        }
        int fd = open(temp_path.get(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return fd;
        int saved = errno;
        forget_temporary(temp_path.get());
        errno = saved;
        if (errno != EEXIST) return -1;
    }
    return -1;
}

// True when text starts with a line that a report starts with: "format = " and a tag.
bool is_report_first_line(std::string_view text) {
    size_t end = text.find('\n');
    if (end == std::string_view::npos) return false;
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("format = ")) return false;
    std::string_view tag = line.substr(9);
    if (tag == "SL" || tag == "WAV") return true;
    if (!tag.starts_with("KIRVA")) return false;
    tag.remove_prefix(5);
    if (tag.starts_with('-')) tag.remove_prefix(1);
    return !tag.empty() && tag.size() <= 10 &&
           std::all_of(tag.begin(), tag.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A file in the report's place is replaced only when it is a report: a user's own notes
// beside a recording are never overwritten.  A folder there is left to the rename to refuse.
gboolean may_replace(const char* out_path, GError** error) {
    int fd = open(out_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == EISDIR) return TRUE;
        set_errno_error(error, errno);
        return FALSE;
    }
    struct stat st {};
    bool is_report = false;
    bool is_dir = false;
    if (fstat(fd, &st) == 0) {
        is_dir = S_ISDIR(st.st_mode);
        if (S_ISREG(st.st_mode)) {
            char head[80];
            ssize_t n = pread(fd, head, sizeof head, 0);
            is_report =
                n > 0 && is_report_first_line(std::string_view(head, static_cast<size_t>(n)));
        }
    }
    close(fd);
    if (is_report || is_dir) return TRUE;
    set_error(error, "'%s' exists and is not a report; not replaced", out_path);
    return FALSE;
}

// Writes the report to a temporary file and renames it over out_path once it is whole, so
// an older report stays as it was until then and a failure leaves nothing half-written.
gboolean write_report_file(const char* out_path, const KirvaFileInfo& info, const KirvaPPS* pps,
                           const char* duration, const ReportOptions& options, GError** error) {
    Owned<char> temp_path;
    int fd = create_temp_file(out_path, temp_path);
    if (fd < 0) {
        set_errno_error(error, errno);
        return FALSE;
    }
    FILE* out = fdopen(fd, "w");
    if (out == nullptr) {
        int saved = errno;
        close(fd);
        unlink(temp_path.get());
        forget_temporary(temp_path.get());
        set_errno_error(error, saved);
        return FALSE;
    }
    write_report(out, info, pps, duration, options);
    // A failed line write shows up here, in the stream's error flag or the final flush.
    int failed = std::fflush(out) != 0 || std::ferror(out);
    int saved = errno != 0 ? errno : EIO;
    if (std::fclose(out) != 0 && !failed) {
        failed = 1;
        saved = errno;
    }
    if (!failed && std::rename(temp_path.get(), out_path) != 0) {
        failed = 1;
        saved = errno;
    }
    if (failed) unlink(temp_path.get());
    forget_temporary(temp_path.get());
    if (failed) {
        set_errno_error(error, saved);
        return FALSE;
    }
    return TRUE;
}

// The library's message stays first, as it stands, and what the file is follows in
// parentheses, as `kirva info` says it.  An explanation that restates the message ("Invalid
// date in the name; ...") gives only what it adds.
std::string with_explanation(const char* message, const char* explanation) {
    std::string_view why = explanation != nullptr ? explanation : "";
    if (why.starts_with(message)) why.remove_prefix(std::strlen(message));
    while (why.starts_with(' ')) why.remove_prefix(1);
    if (why.empty()) return message;
    return std::string(message) + " (" + std::string(why) + ")";
}

}  // namespace

gboolean read_kirva_file(const char* path, KirvaFileInfo* info, KirvaPPS** pps, GError** error) {
    return read_kirva_file(path, ReportOptions{}, info, pps, error);
}

gboolean read_kirva_file(const char* path, const ReportOptions& options, KirvaFileInfo* info,
                         KirvaPPS** pps, GError** error) {
    *pps = nullptr;
    KirvaError* library_error = nullptr;
    const unsigned int flags =
        KIRVA_FILE_READ | (options.any_name ? unsigned{KIRVA_FILE_ANY_NAME} : 0u);
    std::unique_ptr<KirvaFile, KirvaFileCloser> file(
        kirva_open_file(path, flags, info, &library_error));
    if (!file) {
        const char* message = library_error != nullptr ? library_error->message : "Invalid format";
        Owned<char> explanation(options.explain ? kirva_explain_file(path, flags) : nullptr);
        set_error(error, "%s", with_explanation(message, explanation.get()).c_str());
        kirva_free_error(library_error);
        return FALSE;
    }
    // The table is read in one call whose count is a signed 32-bit number.
    if (info->n_pps < 0 || info->n_pps > INT32_MAX) {
        set_error(error, "Invalid number of PPS: %lld", static_cast<long long>(info->n_pps));
        return FALSE;
    }
    const auto count = static_cast<int32_t>(info->n_pps);
    if (count == 0) return TRUE;
    // A table cannot be larger than its file: a damaged count is refused before it turns
    // into a huge allocation, with the message of a table that is too short, as the
    // library's read would answer -1 for it.
    struct stat st {};
    if (stat(path, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<uint64_t>(count) * sizeof(KirvaPPS) > static_cast<uint64_t>(st.st_size)) {
        set_short_table_error(error, -1, count);
        return FALSE;
    }

    Owned<KirvaPPS> table(
        static_cast<KirvaPPS*>(std::malloc(static_cast<size_t>(count) * sizeof(KirvaPPS))));
    if (!table) {
        set_error(error, "Out of memory");
        return FALSE;
    }
    int32_t n_read = kirva_read_pps(file.get(), table.get(), count);
    if (n_read != count) {
        set_short_table_error(error, n_read, count);
        return FALSE;
    }
    *pps = table.release();
    return TRUE;
}

char* build_out_path(const char* path) {
    const char* name = std::strrchr(path, G_DIR_SEPARATOR);
    name = name != nullptr ? name + 1 : path;
    const char* dot = std::strrchr(name, '.');
    size_t stem = dot != nullptr ? static_cast<size_t>(dot - path) : std::strlen(path);
    return str_print("%.*s.txt", static_cast<int>(stem), path);
}

gboolean process_file(const char* path, int verbose, GError** error) {
    ReportOptions options;
    options.verbose = verbose;
    return process_file(path, options, error);
}

gboolean process_file(const char* path, const ReportOptions& options, GError** error) {
    KirvaFileInfo info{};
    KirvaPPS* pps_raw = nullptr;
    if (!read_kirva_file(path, options, &info, &pps_raw, error)) return FALSE;
    Owned<KirvaPPS> pps(pps_raw);

    Owned<char> out_path(build_out_path(path));
    if (!out_path) {
        set_error(error, "Out of memory");
        return FALSE;
    }
    Owned<char> duration(str_format_duration(info.duration / 1000));
    if (!duration) {
        set_error(error, "Out of memory");
        return FALSE;
    }
    if (!may_replace(out_path.get(), error)) return FALSE;
    return write_report_file(out_path.get(), info, pps.get(), duration.get(), options, error);
}

void report_remove_temporaries_for_exit(void) {
    Temporaries& registry = temporaries();
    registry.mutex.lock();  // kept: the process ends right after
    registry.closed = true;
    for (const auto& path : registry.paths) unlink(path.c_str());
    registry.paths.clear();
}
