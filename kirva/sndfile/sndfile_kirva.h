/*
 * sndfile_kirva.h - the sound-file layer: libsndfile plus the station chunks of WAV files.
 *
 * "KIR1" (station info), "KIR2" (PPS marks, after the sample data) and "inf1" (Spectrum Lab
 * text) are read wherever they stand in a RIFF/RIFX WAVE file and written by the layer's own
 * header and tail writer; libsndfile keeps decoding and encoding the sample frames.
 *
 * The entry points mirror libsndfile's (ksf_open ~ sf_open, ksf_command ~ sf_command, ...) on a
 * handle of the layer's own.  Commands outside 0x9000..0x9005 go to libsndfile unchanged.
 */
#ifndef SNDFILE_KIRVA_H
#define SNDFILE_KIRVA_H

#include <sndfile.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The station-info record: the layout of KirvaFileInfo, with n_pps named n_pulses. */
typedef struct SF_KIRVA_INFO {
    int32_t version;
    int32_t format;
    int32_t n_channels;
    int64_t n_frames;
    double sample_rate;
    double lo_frequency;
    int64_t start;
    int64_t duration;
    int64_t n_pulses;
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
} SF_KIRVA_INFO;

/* One PPS mark: the layout of KirvaPPS. */
typedef struct SF_KIRVA_PULSE {
    int64_t pos;
    int64_t time;
} SF_KIRVA_PULSE;

/* The decoded Spectrum Lab info text. */
typedef struct SF_SL_INFO {
    double sample_rate;
    double radio_frequency;
    double unix_date_time;
    double seconds_of_day;
    double latitude;
    double longitude;
    double masl;
    double velocity;
} SF_SL_INFO;

enum {
    SFC_GET_SL_INFO = 0x9000,
    SFC_SET_SL_INFO = 0x9001,
    SFC_GET_KIRVA_INFO = 0x9002,
    SFC_SET_KIRVA_INFO = 0x9003,
    SFC_GET_KIRVA_PULSES = 0x9004,
    SFC_SET_KIRVA_PULSES = 0x9005
};

/* Error numbers of the layer, with libsndfile's numbering and texts. */
enum {
    SFE_NO_ERROR = 0,
    SFE_MALLOC_FAILED = 16,
    SFE_INTERNAL = 29,
    SFE_BAD_COMMAND_PARAM = 30,
    SFE_CMD_HAS_DATA = 47,
    /* The layer's own: an open it refuses (no path or SF_INFO, SFM_RDWR), */
    SFE_KIRVA_BAD_OPEN = 0x9100,
    /* a path that is not a regular file (a FIFO, a device, a folder), */
    SFE_KIRVA_NOT_A_FILE = 0x9101,
    /* a WAV file with more station chunks than any recording has (4096). */
    SFE_KIRVA_TOO_MANY_CHUNKS = 0x9102,
    /* a file that is not a 16-bit PCM RIFF WAVE with "KIR1" before its "data" chunk. */
    SFE_KIRVA_NOT_STATION_WAV = 0x9103,
    /* a WAV file as long as its 32-bit sizes can state (4 GiB): no more frames fit. */
    SFE_KIRVA_WAV_FULL = 0x9104
};

/* An open sound file of the layer. */
typedef struct KSNDFILE KSNDFILE;

/* Opens path with SFM_READ or SFM_WRITE (like sf_open); NULL on failure, then
 * ksf_strerror(NULL) gives the text. */
KSNDFILE* ksf_open(const char* path, int mode, SF_INFO* info);
int ksf_close(KSNDFILE* file);

sf_count_t ksf_readf_short(KSNDFILE* file, short* ptr, sf_count_t frames);
sf_count_t ksf_readf_double(KSNDFILE* file, double* ptr, sf_count_t frames);
sf_count_t ksf_writef_short(KSNDFILE* file, const short* ptr, sf_count_t frames);
sf_count_t ksf_writef_double(KSNDFILE* file, const double* ptr, sf_count_t frames);

/* Seeks like sf_seek. */
sf_count_t ksf_seek(KSNDFILE* file, sf_count_t frames, int whence);

/* The six station commands (1 success, 0 otherwise) and libsndfile's own commands. */
int ksf_command(KSNDFILE* file, int command, void* data, int datasize);

/* Error number and text of an open file; for NULL, of the last failed open. */
int ksf_error(KSNDFILE* file);
const char* ksf_strerror(KSNDFILE* file);

/* The file's log: the layer's station-chunk lines followed by libsndfile's own log. */
const char* ksf_log(KSNDFILE* file);

/* How much of a WAV file being read is there: the "data" chunk's size as its header states it
 * and the bytes of it that the file holds (both -1 when no "data" chunk was found), and the
 * whole entries of "KIR2" (-1 when there is none).  1 for a WAV file being read, else 0. */
typedef struct KSF_EXTENT {
    int64_t data_declared;
    int64_t data_held;
    int64_t marks_held;
} KSF_EXTENT;
int ksf_get_extent(KSNDFILE* file, KSF_EXTENT* extent);

/* ---- Files whose writing goes on for hours, and files whose writer stopped -------------- */

/* A WAV being written by the layer: rewrites the header with every whole frame written so far
 * and the station info (its mark count 0: the marks go behind the frames at close), then
 * flushes the file to its storage (fsync).  SFE_NO_ERROR, or the error number with the
 * file's error state set (SFE_BAD_COMMAND_PARAM for a file not being written by the layer). */
int ksf_sync(KSNDFILE* file);

/* For a WAV being written by the layer: the rate its header states from the next header write
 * on ("fmt " has a fixed size, so the frames do not move).  SFE_NO_ERROR, or
 * SFE_BAD_COMMAND_PARAM for another file or a rate below 1. */
int ksf_set_header_rate(KSNDFILE* file, int rate);

/* What a 16-bit PCM RIFF WAVE file with a "KIR1" chunk holds, as a writer left it. */
typedef struct SF_KIRVA_WRITTEN {
    int64_t file_length;   /* bytes */
    int64_t data_offset;   /* of the first frame */
    int64_t data_bytes;    /* the size the "data" chunk states */
    int64_t whole_frames;  /* complete: the frames of "data"; otherwise the whole frames from
                              data_offset to a "KIR2" tail or to the end of the file */
    int64_t stated_frames; /* not complete: whole frames the stated data size covers, as far
                              as the file holds them */
    int32_t block_align;   /* bytes per frame */
    int32_t complete;      /* 1: the chunks, walked by their sizes, end at the file's end with
                              one "data" of whole frames and as many "KIR2" entries as "KIR1"
                              counts, in any order */
    int32_t completable;   /* not complete, but in a recorder's layout: "fmt " and "KIR1"
                              before "data", then frames and at most a "KIR2" tail */
    int32_t data_last;     /* "data" is the last chunk (a tail can follow it) */
    int64_t kir2_entries;  /* entries of "KIR2" (the file's, or the tail found); 0 without */
    int64_t kir2_offset;   /* of its first entry; -1 without */
    SF_KIRVA_INFO info;    /* the "KIR1" record */
} SF_KIRVA_WRITTEN;

/* Fills *state for path.  SFE_NO_ERROR, SFE_KIRVA_NOT_A_FILE, a system error, or
 * SFE_KIRVA_NOT_STATION_WAV (the text says what is missing); ksf_strerror(NULL) gives the
 * text. */
int ksf_inspect_written(const char* path, SF_KIRVA_WRITTEN* state);

/* Completes a station WAV whose writer stopped: keeps `frames` whole frames (at most what the
 * file holds; -1: all of them), writes "KIR2" with the n_pulses marks behind them, "KIR1" with
 * that count, the final sizes, cuts off what follows and flushes the file (fsync).  Every step
 * can be repeated: a second run with the same arguments gives the same file.  SFE_NO_ERROR or
 * an error number as ksf_inspect_written() gives it. */
int ksf_complete_written(const char* path, const SF_KIRVA_PULSE* pulses, int64_t n_pulses,
                         int64_t frames);

/* 1 when the regular file at path holds no frame: it is empty, or a RIFF WAVE header whose
 * "data" chunk starts at the file's end (what a writer leaves when it stops before its first
 * frames reach the disk); else 0. */
int ksf_holds_no_frame(const char* path);

/* Reads the first n_pulses entries of the "KIR2" that ksf_inspect_written() found (at most
 * state->kir2_entries) into pulses.  SFE_NO_ERROR or an error number. */
int ksf_read_written_marks(const char* path, const SF_KIRVA_WRITTEN* state, SF_KIRVA_PULSE* pulses,
                           int64_t n_pulses);

#ifdef __cplusplus
}
#endif

#endif /* SNDFILE_KIRVA_H */
