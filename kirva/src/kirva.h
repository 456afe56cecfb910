/*
 * kirva.h - public interface of libkirva.
 *
 * Opens station recordings (station, Spectrum Lab and plain WAV files) with their metadata,
 * creates station recordings with their PPS marks, decodes the GPS timing channel of a
 * recording and computes spectrograms.  Plain C; every function is safe to call from C++.
 *
 * Conventions: a function that can fail takes the address of the caller's KirvaError pointer
 * as its last argument (NULL allowed); the caller sets the pointer to NULL before the call
 * and releases a stored error with kirva_free_error().  Strings and blocks handed to the
 * caller are released with free().
 */
#ifndef KIRVA_H
#define KIRVA_H

#include <stddef.h>
#include <stdint.h>

#if defined(KIRVA_BUILDING)
#define KIRVA_API __attribute__((visibility("default")))
#else
#define KIRVA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Microseconds since 1970-01-01T00:00:00 UTC; also a duration in microseconds. */
typedef int64_t KirvaTime;

/* A count or an index of sample frames or of PPS marks. */
typedef int64_t KirvaCount;

/* One PPS time mark; a table of n marks is a contiguous array of n * 16 bytes. */
typedef struct KirvaPPS {
    KirvaCount position; /* frame index of the mark, from 0 */
    KirvaTime time;      /* time of the mark */
} KirvaPPS;

/* The station-info record of one recording. */
typedef struct KirvaFileInfo {
    int32_t version;
    int32_t format; /* kind flag OR sample encoding */
    int32_t n_channels;
    KirvaCount n_frames;
    double sample_rate;
    double lo_frequency;
    KirvaTime start;
    KirvaTime duration;
    KirvaCount n_pps;
    double beacon_latitude;
    double beacon_longitude;
    double beacon_altitude;
    double beacon_frequency;
    double beacon_power;
    int32_t beacon_polarisation;
    int32_t antenna_id;
    double antenna_latitude;
    double antenna_longitude;
    double antenna_altitude;
    double antenna_azimuth;
    double antenna_elevation;
    char beacon_code[7];
    char observer_code[7];
    char station_code[7];
    char description[235];
    char reserved[256];
} KirvaFileInfo;

/* An open recording; opaque. */
typedef struct KirvaFile KirvaFile;

/* An error record: released with kirva_free_error(). */
typedef struct KirvaError {
    int32_t code;
    char *message;
} KirvaError;

/* Out-of-memory handler: gets the requested size, returns the block to use (or NULL). */
typedef void *(*KirvaErrorOOMHandler)(size_t size);

enum {
    KIRVA_MAX_CHANNELS = 256,

    KIRVA_FORMAT_WAV = 0x100,
    KIRVA_FORMAT_SL = 0x200,
    KIRVA_FORMAT_KIRVA = 0x400,

    KIRVA_FORMAT_PCM_8 = 1,
    KIRVA_FORMAT_PCM_16 = 2,
    KIRVA_FORMAT_PCM_24 = 3,
    KIRVA_FORMAT_PCM_32 = 4,
    KIRVA_FORMAT_FLOAT = 6,
    KIRVA_FORMAT_DOUBLE = 7,

    KIRVA_FILE_READ = 16,
    KIRVA_FILE_WRITE = 32,
    KIRVA_FILE_RDWR = 48,

    KIRVA_LHCP = 1,
    KIRVA_LHEP = 2,
    KIRVA_RHCP = 3,
    KIRVA_RHEP = 4,

    KIRVA_ERROR_SYSTEM = 20000,
    KIRVA_ERROR_INVALID_ARG = 20001,
    KIRVA_ERROR_INVALID_FORMAT = 20002,

    /* Option bit of the GPS decoder: the signal's polarity is reversed. */
    KIRVA_SIGNAL_INVERSION = 1,
    /* Option bit of the GPS decoder: take RMC and GGA sentences of any talker ("$GNRMC",
     * "$GLGGA", "$GARMC", "$GBGGA", ...) as multi-constellation receivers send them, not only
     * "$GPRMC" and "$GPGGA".  The rules for the two sentences stay the same. */
    KIRVA_GPS_ANY_TALKER = 2
};

/* ---- Errors and the out-of-memory handler ---------------------------------------------- */

KIRVA_API void kirva_free_error(KirvaError *error);
KIRVA_API KirvaErrorOOMHandler kirva_get_oom_handler(void);
KIRVA_API void kirva_set_oom_handler(KirvaErrorOOMHandler handler);

/* ---- Time -------------------------------------------------------------------------------- */

/* UTC calendar time to KirvaTime; out-of-range fields are normalised; -1 on failure. */
KIRVA_API KirvaTime kirva_mktime(int32_t year, int32_t month, int32_t day, int32_t hour,
                                 int32_t minute, int32_t second, int32_t microsecond);

/* Writes t following fmt ("%Y %M %D %h %m %s %u %%") into str and returns str, or NULL.
 * "%Y-%M-%DT%h:%m:%s.%u" needs 27 bytes.  Years 0 to 9999 are supported; other times give
 * NULL and write nothing. */
KIRVA_API char *kirva_format_time(char *str, const char *fmt, KirvaTime t);

/* ---- Station file access ----------------------------------------------------------------- */

KIRVA_API KirvaFile *kirva_open_file(const char *path, unsigned int flags, KirvaFileInfo *info,
                                     KirvaError **error);
KIRVA_API int kirva_close_file(KirvaFile *file);
KIRVA_API int32_t kirva_read_short(KirvaFile *file, short *frames, int32_t n_frames);
KIRVA_API int32_t kirva_read_double(KirvaFile *file, double *frames, int32_t n_frames);
KIRVA_API int32_t kirva_write_short(KirvaFile *file, const short *frames, int32_t n_frames);
KIRVA_API int32_t kirva_write_double(KirvaFile *file, const double *frames, int32_t n_frames);
KIRVA_API int kirva_read_info(KirvaFile *file, KirvaFileInfo *info, KirvaError **error);
KIRVA_API int kirva_write_info(KirvaFile *file, const KirvaFileInfo *info, KirvaError **error);
KIRVA_API int32_t kirva_read_pps(KirvaFile *file, KirvaPPS *pps, int32_t n_pps);
KIRVA_API int32_t kirva_write_pps(KirvaFile *file, const KirvaPPS *pps, int32_t n_pps);

/* ---- Channel utilities and location codes ------------------------------------------------- */

KIRVA_API void kirva_remove_channel_short(short *frames, int32_t n_frames, int ch, int n_chs);
KIRVA_API int kirva_compare_channel_short(const short *frames, int32_t n_frames, int delta,
                                          int ch1, int ch2, int n_chs);
KIRVA_API int kirva_is_vmo_location(const char *location);

/* ---- GPS timing decoder ------------------------------------------------------------------ */

typedef struct KirvaGPSDecoder {
    int channel;
    int n_channels;
    double bit_rate;
    double sample_rate;
    short pps_delta;
    short nmea_delta;
    int mode;
    int state;
    long n_bits;
    char nmea[5120];
    double bit_len;
    long pps_len;
    long edge_len;
    long nmea_len;
    long error_len;
    long frame_id;
    long start;
    long end;
    long n_frames;
    short glue_frames[32];
    short *frames;
    long n_pps;
    long pps_capacity;
    long last_pps;
    KirvaPPS *pps;
    double latitude;
    double longitude;
    double altitude;
} KirvaGPSDecoder;

KIRVA_API KirvaGPSDecoder *kirva_new_gps_decoder(int mode, int channel, int n_channels,
                                                 double pps_duration, double bit_rate,
                                                 double sample_rate, short pps_delta,
                                                 short nmea_delta);
KIRVA_API void kirva_reset_gps_decoder(KirvaGPSDecoder *decoder, long n_frames);
KIRVA_API void kirva_free_gps_decoder(KirvaGPSDecoder *decoder);
/* Returns the number of marks found in this block (*pps, when pps is not NULL, points to the
 * first of them inside the decoder's table, or is NULL), or -1 when the mark table could not
 * grow.  After -1 the block was not fully consumed: continue with kirva_reset_gps_decoder()
 * and pass the frames from there on as a new recording (positions then count from the reset). */
KIRVA_API long kirva_decode_gps(KirvaGPSDecoder *decoder, const short *frames, long n_frames,
                                KirvaPPS **pps);

/* ---- Timing fit over a PPS table ------------------------------------------------------- */

/* What the PPS marks of a recording say about its clock: a least-squares line of mark time
 * against frame position, after marks out of order and outliers are set aside. */
typedef struct KirvaTimingFit {
    double sample_rate;       /* frames per second the marks show (the line's slope) */
    double nominal_rate;      /* the rate the fit was asked about */
    double ppm;               /* (sample_rate - nominal_rate) / nominal_rate * 1e6 */
    KirvaTime start;          /* UTC time of frame 0 on the line, microseconds */
    double residual_rms;      /* RMS of the used marks' residuals, microseconds */
    double residual_max;      /* largest |residual| of the used marks, microseconds */
    KirvaCount n_marks;       /* marks given */
    KirvaCount n_used;        /* marks the line was fitted to */
    KirvaCount n_outliers;    /* in-order marks set aside as outliers */
    KirvaCount n_out_of_order; /* marks whose position or time does not increase */
    KirvaCount n_missing;     /* whole seconds without a mark between consecutive used marks */
} KirvaTimingFit;

/* Marks of a fit, one byte each, in the optional `flags` table of kirva_fit_pps(). */
enum {
    KIRVA_MARK_USED = 0,
    KIRVA_MARK_OUTLIER = 1,
    KIRVA_MARK_OUT_OF_ORDER = 2
};

/* Fits the n_pps marks at pps (positions in frames, times in microseconds) against
 * nominal_rate (frames per second, > 0) and fills *fit.  Marks are taken in table order; a
 * mark whose position or time is not above the last kept mark is out of order and left out.
 * Outliers are marks whose residual exceeds five robust standard deviations (and at least
 * two frame periods); they are set aside and the line fitted again until none is left.
 * The data are centred before summing, so a day at 48 kHz fits to far better than 1e-6 Hz.
 * residuals (n_pps doubles, microseconds: mark time minus the line) and flags (n_pps bytes,
 * KIRVA_MARK_*) are filled for every mark when not NULL; both belong to the caller.
 * Returns 0, or -1 with an error (KIRVA_ERROR_INVALID_ARG) when fewer than two marks can be
 * used, nominal_rate is not a positive finite number, or pps or fit is NULL with n_pps > 0. */
KIRVA_API int kirva_fit_pps(const KirvaPPS *pps, KirvaCount n_pps, double nominal_rate,
                            KirvaTimingFit *fit, double *residuals, unsigned char *flags,
                            KirvaError **error);

/* ---- Spectrogram ------------------------------------------------------------------------- */

typedef struct KirvaSpectrogram {
    int n_frequencies;
    int n_times;
    int n_fft_points;
    double *data; /* row f, column t at data[f * n_times + t] */
    double *mem;
    double dt;
    double df;
    double frequency_min;
    double frequency_max;
} KirvaSpectrogram;

KIRVA_API KirvaSpectrogram *kirva_spectrogram_compute(const double *samples, int n_samples,
                                                      int n_fft_points, int n_overlap_points,
                                                      double sample_rate, KirvaError **error);
KIRVA_API void kirva_free_spectrogram(KirvaSpectrogram *spect);
KIRVA_API void kirva_spectrogram_filter(KirvaSpectrogram *spect, double freq_min,
                                        double freq_max);
KIRVA_API double *stft_get_frequency_vector(int n_window, double sample_rate);
KIRVA_API double *stft_get_time_vector(int n_signal, int n_window, int n_overlap,
                                       double sample_rate);
KIRVA_API double stft_get_nsecs(int n_signal, int n_window, int n_overlap, double sample_rate);

#ifdef __cplusplus
}
#endif

#endif /* KIRVA_H */
