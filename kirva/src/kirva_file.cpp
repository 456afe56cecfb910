// Station file access: opens recordings of the three kinds (station, Spectrum Lab, plain WAV
// named by the convention) with their metadata, creates station recordings, and moves frames
// and PPS marks.  Every file operation goes through the sound-file layer (sndfile_kirva.h).
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "check.h"
#include "error.h"
#include "kirva.h"
#include "kirva_filename.h"
#include "kirva_sound_format.h"
#include "mem.h"
#include "owned.h"
#include "sndfile_kirva.h"

// The layer's records are the library's own records under other names: pin that down, since
// the library hands its records to the layer unchanged.
static_assert(sizeof(KirvaFileInfo) == 664 && sizeof(SF_KIRVA_INFO) == sizeof(KirvaFileInfo));
static_assert(offsetof(KirvaFileInfo, n_pps) == offsetof(SF_KIRVA_INFO, n_pulses));
static_assert(offsetof(KirvaFileInfo, reserved) == offsetof(SF_KIRVA_INFO, reserved));
static_assert(sizeof(KirvaPPS) == 16 && sizeof(SF_KIRVA_PULSE) == sizeof(KirvaPPS));
static_assert(offsetof(KirvaPPS, time) == offsetof(SF_KIRVA_PULSE, time));
static_assert(int{KIRVA_FILE_READ} == int{SFM_READ} && int{KIRVA_FILE_WRITE} == int{SFM_WRITE});
static_assert(int{KIRVA_FORMAT_PCM_16} == int{SF_FORMAT_PCM_16});

struct KirvaFile {
    KirvaFileInfo info;  // zero-filled and otherwise unused
    KSNDFILE* sndfile;
    SF_INFO format;             // the sound file's description at open (read) or creation
    bool creating;              // opened with KIRVA_FILE_WRITE
    KirvaCount frames_written;  // frames handed to the layer so far (create mode)
    KirvaCount marks_held;      // marks the layer holds from kirva_write_pps (create mode)
};

namespace {

// The sound format the library creates: WAV with 16-bit PCM, little-endian.
constexpr int kStationFormat = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
constexpr int kMarkSize = static_cast<int>(sizeof(KirvaPPS));

using SndfilePtr = kirva::Resource<KSNDFILE, ksf_close>;
using HandlePtr = kirva::Owned<KirvaFile>;

HandlePtr new_handle(Error** error) {
    HandlePtr file(static_cast<KirvaFile*>(mem_alloc0(sizeof(KirvaFile))));
    if (!file) {
        error_set(error, ENOMEM, "Failed to allocate %lu bytes of memory",
                  static_cast<unsigned long>(sizeof(KirvaFile)));
        return file;
    }
    // An out-of-memory handler may have supplied the block: make sure it is zero-filled.
    std::memset(file.get(), 0, sizeof(KirvaFile));
    return file;
}

// Length in microseconds, rounded half up.  A rate of 0 (a record without one), a non-finite
// rate, and a length that no KirvaTime can hold give 0 rather than a converted inf or NaN.
KirvaTime compute_duration(KirvaCount n_frames, double sample_rate) {
    if (!(sample_rate > 0.0) || !std::isfinite(sample_rate)) return 0;
    const double duration = static_cast<double>(n_frames) / sample_rate * 1000000.0 + 0.5;
    if (!std::isfinite(duration) || duration < 0.0 || duration >= 0x1p63) return 0;
    return static_cast<KirvaTime>(duration);
}

// Spectrum Lab may state the rate before decimation: divide by the nearest whole factor.
double spectrum_lab_rate(double stated_rate, int header_rate) {
    if (header_rate <= 0) return stated_rate;
    const double factor = std::floor(stated_rate / header_rate + 0.5);
    return factor > 1.0 ? stated_rate / factor : stated_rate;
}

// Spectrum Lab's time of the first sample, when it is one a KirvaTime can hold.
bool spectrum_lab_start(double unix_date_time, KirvaTime* start) {
    if (unix_date_time == 0.0) return false;
    const double micros = unix_date_time * 1000000.0 + 0.5;
    if (!std::isfinite(micros) || micros <= -0x1p63 || micros >= 0x1p63) return false;
    *start = static_cast<KirvaTime>(micros);
    return true;
}

bool get_station_info(KSNDFILE* sndfile, KirvaFileInfo* info) {
    return ksf_command(sndfile, SFC_GET_KIRVA_INFO, info, sizeof(KirvaFileInfo)) == 1;
}

// The layer's sample rate and channel count fields are int: a rate that lrint cannot bring into
// that range is passed as 0, which the layer refuses like any other impossible rate.
int header_rate(double sample_rate) {
    if (!std::isfinite(sample_rate) || std::fabs(sample_rate) > 0x1p40) return 0;
    const long rate = std::lrint(sample_rate);
    return rate < INT_MIN || rate > INT_MAX ? 0 : static_cast<int>(rate);
}

// The file name's metadata.  With `any_name`, a name that is not a station name leaves the
// record as it was (no start, no station data) instead of failing the open: nothing that the
// parser wrote before it gave up is kept.
bool take_name(const char* path, bool any_name, KirvaFileInfo* info, Error** error) {
    if (!any_name) return parse_filename(path, info, error) == 0;
    KirvaFileInfo parsed = *info;
    if (parse_filename(path, &parsed, nullptr) == 0) *info = parsed;
    return true;
}

// Fills `info` from an open recording; false with `*error` set when the name does not parse.
bool read_metadata(KSNDFILE* sndfile, const SF_INFO& format, const char* path, bool any_name,
                   KirvaFileInfo* info, Error** error) {
    if (get_station_info(sndfile, info)) {
        info->format |= KIRVA_FORMAT_KIRVA;
        info->duration = compute_duration(format.frames, info->sample_rate);
    } else {
        SF_SL_INFO sl{};
        if (ksf_command(sndfile, SFC_GET_SL_INFO, &sl, sizeof sl) == 1) {
            info->format |= KIRVA_FORMAT_SL;
            info->sample_rate = spectrum_lab_rate(sl.sample_rate, format.samplerate);
        } else {
            info->format |= KIRVA_FORMAT_WAV;
            info->sample_rate = format.samplerate;
        }
        info->duration = compute_duration(format.frames, info->sample_rate);
        if (!take_name(path, any_name, info, error)) return false;
        KirvaTime start = 0;
        if ((info->format & KIRVA_FORMAT_SL) && spectrum_lab_start(sl.unix_date_time, &start))
            info->start = start;
    }
    info->n_channels = format.channels;
    info->n_frames = format.frames;
    info->format |= format.format & SF_FORMAT_SUBMASK;
    return true;
}

KirvaFile* open_for_reading(HandlePtr file, const char* path, bool any_name, KirvaFileInfo* info,
                            Error** error) {
    SF_INFO format{};
    SndfilePtr sndfile(ksf_open(path, SFM_READ, &format));
    if (!sndfile) {
        error_set(error, KIRVA_ERROR_SYSTEM, "%s", ksf_strerror(nullptr));
        return nullptr;
    }
    std::memset(info, 0, sizeof *info);
    if (!kirva::is_readable_format(format.format)) {
        error_set(error, KIRVA_ERROR_INVALID_FORMAT, "Invalid format");
        return nullptr;
    }
    if (!read_metadata(sndfile.get(), format, path, any_name, info, error)) return nullptr;
    file->format = format;
    file->sndfile = sndfile.release();
    return file.release();
}

// The record handed to the layer never claims more marks than the layer holds, so the count
// in "KIR1" and the table in "KIR2" cannot disagree in that direction.
KirvaFileInfo record_for_layer(const KirvaFileInfo& info, KirvaCount marks_held) {
    KirvaFileInfo record = info;
    if (record.n_pps > marks_held || record.n_pps < 0) record.n_pps = marks_held;
    return record;
}

KirvaFile* open_for_writing(HandlePtr file, const char* path, const KirvaFileInfo* info,
                            Error** error) {
    SF_INFO format{};
    format.samplerate = header_rate(info->sample_rate);
    format.channels = info->n_channels;
    format.format = kStationFormat;
    SndfilePtr sndfile(ksf_open(path, SFM_WRITE, &format));
    if (!sndfile) {
        error_set(error, KIRVA_ERROR_SYSTEM, "%s", ksf_strerror(nullptr));
        return nullptr;
    }
    // The exact, possibly fractional rate lives on in the station-info chunk.
    KirvaFileInfo record = record_for_layer(*info, 0);
    if (ksf_command(sndfile.get(), SFC_SET_KIRVA_INFO, &record, sizeof record) == 0) {
        error_set(error, KIRVA_ERROR_INVALID_FORMAT, "Invalid format");
        return nullptr;
    }
    file->format = format;
    file->creating = true;
    file->sndfile = sndfile.release();
    return file.release();
}

bool valid_mark_count(int32_t n_pps) { return n_pps >= 0 && n_pps <= INT_MAX / kMarkSize; }

}  // namespace

extern "C" KIRVA_API KirvaFile* kirva_open_file(const char* path, unsigned int flags,
                                                KirvaFileInfo* info, KirvaError** error) {
    HandlePtr file = new_handle(error);
    if (!file) return nullptr;
    if (flags != KIRVA_FILE_READ && flags != KIRVA_FILE_WRITE &&
        flags != (KIRVA_FILE_READ | KIRVA_FILE_ANY_NAME)) {
        error_set(error, KIRVA_ERROR_INVALID_ARG, "Flags %u are invalid", flags);
        return nullptr;
    }
    if (path == nullptr || info == nullptr) {
        error_set(error, KIRVA_ERROR_INVALID_ARG, "A path and a record are required");
        return nullptr;
    }
    if (flags & KIRVA_FILE_READ)
        return open_for_reading(std::move(file), path, (flags & KIRVA_FILE_ANY_NAME) != 0, info,
                                error);
    return open_for_writing(std::move(file), path, info, error);
}

extern "C" KIRVA_API int kirva_close_file(KirvaFile* file) {
    KIRVA_CHECK(file != NULL);
    HandlePtr handle(file);
    return ksf_close(handle->sndfile) == 0 ? 0 : -1;
}

extern "C" KIRVA_API int32_t kirva_read_short(KirvaFile* file, short* frames, int32_t n_frames) {
    KIRVA_CHECK(file != NULL && frames != NULL);
    if (n_frames < 0) return -1;
    return static_cast<int32_t>(ksf_readf_short(file->sndfile, frames, n_frames));
}

extern "C" KIRVA_API int32_t kirva_read_double(KirvaFile* file, double* frames, int32_t n_frames) {
    KIRVA_CHECK(file != NULL && frames != NULL);
    if (n_frames < 0) return -1;
    return static_cast<int32_t>(ksf_readf_double(file->sndfile, frames, n_frames));
}

extern "C" KIRVA_API KirvaCount kirva_seek_frame(KirvaFile* file, KirvaCount frame) {
    KIRVA_CHECK(file != NULL);
    // The layer would accept a frame past the end of a file being read; ours is bounded.
    if (file->creating || frame < 0 || frame > file->format.frames) return -1;
    const sf_count_t at = ksf_seek(file->sndfile, frame, SEEK_SET);
    return at == frame ? frame : -1;
}

extern "C" KIRVA_API int32_t kirva_write_short(KirvaFile* file, const short* frames,
                                               int32_t n_frames) {
    KIRVA_CHECK(file != NULL && frames != NULL);
    if (n_frames < 0) return -1;
    const sf_count_t written = ksf_writef_short(file->sndfile, frames, n_frames);
    if (written > 0) file->frames_written += written;
    return static_cast<int32_t>(written);
}

extern "C" KIRVA_API int32_t kirva_write_double(KirvaFile* file, const double* frames,
                                                int32_t n_frames) {
    KIRVA_CHECK(file != NULL && frames != NULL);
    if (n_frames < 0) return -1;
    const sf_count_t written = ksf_writef_double(file->sndfile, frames, n_frames);
    if (written > 0) file->frames_written += written;
    return static_cast<int32_t>(written);
}

// Delivers the station record that the open file holds: the one read from "KIR1", or the one
// set on a file being created.  The fields the chunk does not carry are filled as
// kirva_open_file fills them.  -1 for a recording without a station record; `info` and `error`
// are then left alone.
extern "C" KIRVA_API int kirva_read_info(KirvaFile* file, KirvaFileInfo* info, KirvaError** error) {
    KIRVA_CHECK(file != NULL && info != NULL);
    (void)error;
    KirvaFileInfo record;
    if (!get_station_info(file->sndfile, &record)) return -1;
    const KirvaCount n_frames = file->creating ? file->frames_written : file->format.frames;
    record.format = KIRVA_FORMAT_KIRVA | (file->format.format & SF_FORMAT_SUBMASK);
    record.n_channels = file->format.channels;
    record.n_frames = n_frames;
    record.duration = compute_duration(n_frames, record.sample_rate);
    *info = record;
    return 0;
}

extern "C" KIRVA_API int kirva_write_info(KirvaFile* file, const KirvaFileInfo* info,
                                          KirvaError** error) {
    KIRVA_CHECK(file != NULL && info != NULL);
    (void)error;
    KirvaFileInfo record = record_for_layer(*info, file->marks_held);
    if (ksf_command(file->sndfile, SFC_SET_KIRVA_INFO, &record, sizeof record) == 0) return -1;
    // A file being created states in its header the record's rate rounded, as at creation,
    // whenever the record's rate changes (a recorder learns it from the marks as it goes).
    if (file->creating) ksf_set_header_rate(file->sndfile, header_rate(info->sample_rate));
    return 0;
}

extern "C" KIRVA_API int32_t kirva_read_pps(KirvaFile* file, KirvaPPS* pps, int32_t n_pps) {
    KIRVA_CHECK(file != NULL && pps != NULL);
    if (!valid_mark_count(n_pps)) return -1;
    if (ksf_command(file->sndfile, SFC_GET_KIRVA_PULSES, pps, n_pps * kMarkSize) == 0) return -1;
    return n_pps;
}

extern "C" KIRVA_API int32_t kirva_write_pps(KirvaFile* file, const KirvaPPS* pps, int32_t n_pps) {
    KIRVA_CHECK(file != NULL && pps != NULL);
    if (!valid_mark_count(n_pps)) return -1;
    // The layer copies the table and never writes through the pointer.
    if (ksf_command(file->sndfile, SFC_SET_KIRVA_PULSES, const_cast<KirvaPPS*>(pps),
                    n_pps * kMarkSize) == 0)
        return -1;
    file->marks_held = n_pps;
    return n_pps;
}

extern "C" KIRVA_API int kirva_sync_file(KirvaFile* file, KirvaError** error) {
    KIRVA_CHECK(file != NULL);
    if (!file->creating) {
        error_set(error, KIRVA_ERROR_INVALID_ARG, "Only a file being created can be synced");
        return -1;
    }
    if (ksf_sync(file->sndfile) != SFE_NO_ERROR) {
        error_set(error, KIRVA_ERROR_SYSTEM, "%s", ksf_strerror(file->sndfile));
        return -1;
    }
    return 0;
}
