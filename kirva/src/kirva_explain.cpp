// Why a recording cannot be read whole, in words for people, and what a file name says.
// kirva_open_file keeps its terse, stable messages ("Invalid format", "Invalid filename"); this
// says what the file is, what is read instead, and where a file that was cut short ends.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "error.h"
#include "kirva.h"
#include "kirva_filename.h"
#include "kirva_sound_format.h"
#include "owned.h"
#include "sndfile_kirva.h"

namespace {

using SndfilePtr = kirva::Resource<KSNDFILE, ksf_close>;

// arecord and other streaming writers state the largest length they can when they cannot go
// back to the header: such a "data" size means "unknown", not a file cut short.
constexpr int64_t kStreamedDataSize = 0x7FFF0000;

struct Name {
    int code;
    const char* text;
};

constexpr Name kContainers[] = {
    {SF_FORMAT_AIFF, "AIFF"},
    {SF_FORMAT_AU, "Sun AU"},
    {SF_FORMAT_RAW, "raw audio"},
    {SF_FORMAT_PAF, "PARIS"},
    {SF_FORMAT_SVX, "IFF/SVX"},
    {SF_FORMAT_NIST, "NIST Sphere"},
    {SF_FORMAT_VOC, "VOC"},
    {SF_FORMAT_IRCAM, "IRCAM"},
    {SF_FORMAT_W64, "Wave64"},
    {SF_FORMAT_MAT4, "MAT4"},
    {SF_FORMAT_MAT5, "MAT5"},
    {SF_FORMAT_PVF, "PVF"},
    {SF_FORMAT_XI, "XI"},
    {SF_FORMAT_HTK, "HTK"},
    {SF_FORMAT_SDS, "MIDI SDS"},
    {SF_FORMAT_AVR, "AVR"},
    {SF_FORMAT_SD2, "Sound Designer 2"},
    {SF_FORMAT_FLAC, "FLAC"},
    {SF_FORMAT_CAF, "CAF"},
    {SF_FORMAT_WVE, "Psion WVE"},
    {SF_FORMAT_OGG, "Ogg"},
    {SF_FORMAT_MPC2K, "MPC 2000"},
    {SF_FORMAT_MPEG, "MPEG audio"},
};

constexpr Name kEncodings[] = {
    {SF_FORMAT_PCM_S8, "8-bit PCM"},
    {SF_FORMAT_PCM_U8, "8-bit PCM"},
    {SF_FORMAT_PCM_24, "24-bit PCM"},
    {SF_FORMAT_PCM_32, "32-bit PCM"},
    {SF_FORMAT_FLOAT, "32-bit float"},
    {SF_FORMAT_DOUBLE, "64-bit float"},
    {SF_FORMAT_ULAW, "u-law"},
    {SF_FORMAT_ALAW, "A-law"},
    {SF_FORMAT_IMA_ADPCM, "IMA ADPCM"},
    {SF_FORMAT_MS_ADPCM, "Microsoft ADPCM"},
    {SF_FORMAT_GSM610, "GSM 6.10"},
    {SF_FORMAT_G721_32, "G.721 ADPCM"},
    {SF_FORMAT_G723_24, "G.723 ADPCM"},
    {SF_FORMAT_G723_40, "G.723 ADPCM"},
    {SF_FORMAT_MPEG_LAYER_III, "MPEG layer III"},
};

const char* name_of(const Name* table, size_t n, int code) {
    for (size_t i = 0; i < n; ++i)
        if (table[i].code == code) return table[i].text;
    return nullptr;
}

template <size_t N>
const char* name_of(const Name (&table)[N], int code) {
    return name_of(table, N, code);
}

std::string format_problem(int format) {
    const int container = format & SF_FORMAT_TYPEMASK;
    const int encoding = format & SF_FORMAT_SUBMASK;
    if (container != SF_FORMAT_WAV && container != SF_FORMAT_WAVEX && container != SF_FORMAT_RF64) {
        const char* name = name_of(kContainers, container);
        return std::string(name != nullptr ? name : "another sound format") +
               ", not WAV; only WAV files of 16-bit PCM are read";
    }
    if (encoding != SF_FORMAT_PCM_16) {
        const char* name = name_of(kEncodings, encoding);
        return std::string(name != nullptr ? name : "an encoding other than PCM") +
               "; only 16-bit PCM is read";
    }
    return "this WAV coding is not read; only WAV files of 16-bit PCM are read";
}

// The frames a byte count of the data chunk holds.
int64_t frames_of(int64_t bytes, int channels) {
    return channels > 0 ? bytes / (2 * static_cast<int64_t>(channels)) : 0;
}

// A file that opens but is not whole: the data cut short, the marks missing.
std::string extent_problem(KSNDFILE* sndfile, const SF_INFO& format) {
    KSF_EXTENT extent{};
    if (ksf_get_extent(sndfile, &extent) != 1) return {};
    std::string problem;
    if (extent.data_declared >= 0 && extent.data_held < extent.data_declared &&
        extent.data_declared < kStreamedDataSize) {
        problem = "truncated: the data chunk ends at frame " +
                  std::to_string(frames_of(extent.data_held, format.channels)) + " of " +
                  std::to_string(frames_of(extent.data_declared, format.channels));
    }
    KirvaFileInfo record{};
    if (ksf_command(sndfile, SFC_GET_KIRVA_INFO, &record, sizeof record) == 1 && record.n_pps > 0 &&
        extent.marks_held < record.n_pps) {
        // A file cut after its data has lost the whole table; a shorter table may also be a
        // damaged count, so it is only stated.
        if (extent.marks_held <= 0)
            problem += problem.empty() ? "truncated: the PPS table is missing"
                                       : "; the PPS table is missing";
        else
            problem += (problem.empty() ? "" : "; ") + std::string("the PPS table holds ") +
                       std::to_string(extent.marks_held) + " of the " +
                       std::to_string(record.n_pps) + " marks its record counts";
    }
    return problem;
}

std::string name_problem(KSNDFILE* sndfile, const char* path) {
    KirvaFileInfo record{};
    if (ksf_command(sndfile, SFC_GET_KIRVA_INFO, &record, sizeof record) == 1) return {};
    KirvaError* failure = nullptr;
    if (parse_filename(path, &record, &failure) == 0) return {};
    std::string problem =
        failure != nullptr && failure->message != nullptr ? failure->message : "Invalid filename";
    if (failure != nullptr) error_free(failure);
    return problem +
           " in the name; names follow RAD_<beacon>_<YYYYMMDD>_<hhmm>_<location>_<antenna>.wav, "
           "for example RAD_BEDOUR_20130323_1235_BEABCD_SYS001.wav";
}

std::string explain(const char* path, unsigned int flags) {
    SF_INFO format{};
    SndfilePtr sndfile(ksf_open(path, SFM_READ, &format));
    if (!sndfile) return {};
    if (!kirva::is_readable_format(format.format)) return format_problem(format.format);
    std::string problem = extent_problem(sndfile.get(), format);
    if (problem.empty() && !(flags & KIRVA_FILE_ANY_NAME))
        problem = name_problem(sndfile.get(), path);
    return problem;
}

}  // namespace

extern "C" KIRVA_API char* kirva_explain_file(const char* path, unsigned int flags) {
    if (path == nullptr) return nullptr;
    try {
        const std::string problem = explain(path, flags);
        if (problem.empty()) return nullptr;
        char* text = static_cast<char*>(std::malloc(problem.size() + 1));
        if (text != nullptr) std::memcpy(text, problem.c_str(), problem.size() + 1);
        return text;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

extern "C" KIRVA_API int kirva_parse_filename(const char* path, KirvaFileInfo* info,
                                              KirvaError** error) {
    if (path == nullptr || info == nullptr) {
        error_set(error, KIRVA_ERROR_INVALID_ARG, "A path and a record are required");
        return -1;
    }
    std::memset(info, 0, sizeof *info);
    if (parse_filename(path, info, error) == 0) return 0;
    std::memset(info, 0, sizeof *info);
    return -1;
}
