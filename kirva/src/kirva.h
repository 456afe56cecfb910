/*
 * kirva.h - public interface of libkirva.
 *
 * Opens station recordings (station, Spectrum Lab and plain WAV files) with their metadata,
 * creates station recordings with their PPS marks, decodes the GPS timing channel of a
 * recording and computes spectrograms.  Plain C; every function is safe to call from C++.
 *
 * Conventions:
 * - Errors: a function that can fail takes the address of the caller's KirvaError pointer as
 *   its last argument (NULL allowed: then no record is made).  The caller sets the pointer to
 *   NULL before the call; on failure the function stores a new record there (the first error
 *   wins: a pointer that already holds a record is left alone), and the caller releases it with
 *   kirva_free_error().  Other functions report failure by their result only (-1, NULL or a
 *   short count), as each one says.
 * - Ownership: the caller owns every KirvaFileInfo and every PPS table it passes; the library
 *   copies what it keeps.  Strings and blocks handed to the caller are released with free(),
 *   except where a function below names its own release function.
 * - Programming errors (a NULL handle or buffer where one is required) end the process with
 *   a message naming the failed condition, for example "file != NULL && frames != NULL".
 * - Memory: by default an allocation that the system refuses ends the process with "Failed to
 *   allocate N bytes of memory" (see kirva_set_oom_handler()).
 * - Channels are numbered from 1 in every channel argument.  Times (KirvaTime) are
 *   microseconds since 1970-01-01T00:00:00 UTC.
 * - Threads: nothing in the library starts a thread or keeps state between calls, apart from
 *   the out-of-memory handler.  A file handle or a GPS decoder is used by one thread at a time;
 *   different handles and decoders are independent.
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

/* The station-info record of one recording: 664 bytes, owned by the caller.  kirva_open_file()
 * fills it when reading; the caller fills it to create a station recording.  Where a field
 * comes from depends on the kind of recording (see kirva_open_file()); fields a kind does not
 * carry are 0 or empty. */
typedef struct KirvaFileInfo {
    int32_t version;     /* version of the station record; 0 for Spectrum Lab and plain WAV files.
                            From 3 on, the marks' times are UTC calendar times. */
    int32_t format;      /* kind flag OR sample encoding */
    int32_t n_channels;  /* interleaved channels per frame */
    KirvaCount n_frames; /* frames in the recording */
    double sample_rate;  /* frames per second, Hz; may carry a fraction (a calibrated rate) */
    double lo_frequency; /* receiver's local-oscillator frequency, Hz */
    KirvaTime start;     /* UTC time of frame 0 */
    KirvaTime duration;  /* n_frames / sample_rate in microseconds, rounded half up */
    KirvaCount n_pps;    /* PPS marks stored with the recording (station files only) */
    double beacon_latitude;      /* degrees, north positive */
    double beacon_longitude;     /* degrees, east positive */
    double beacon_altitude;      /* metres */
    double beacon_frequency;     /* transmit frequency, Hz */
    double beacon_power;         /* transmit power (150 and 50 for the two known beacons) */
    int32_t beacon_polarisation; /* KIRVA_LHCP, KIRVA_LHEP, KIRVA_RHCP or KIRVA_RHEP */
    int32_t antenna_id;          /* receiving antenna system, 1 to 7 in file names */
    double antenna_latitude;     /* degrees, north positive */
    double antenna_longitude;    /* degrees, east positive */
    double antenna_altitude;     /* metres */
    double antenna_azimuth;      /* as the station supplies it */
    double antenna_elevation;    /* as the station supplies it */
    char beacon_code[7];         /* up to 6 characters, NUL-terminated, e.g. "BEDOUR" */
    char observer_code[7];       /* up to 6 characters, NUL-terminated */
    char station_code[7];  /* location code, up to 6 characters, NUL-terminated, e.g. "BEABCD" */
    char description[235]; /* free text, up to 234 characters, NUL-terminated */
    char reserved[256];    /* all zero; never stored */
} KirvaFileInfo;

/* An open recording; opaque.  Made by kirva_open_file(), released by kirva_close_file(). */
typedef struct KirvaFile KirvaFile;

/* An error record: a code (12 for out of memory, or one of KIRVA_ERROR_*) and a message owned
 * by the record.  Released with kirva_free_error(). */
typedef struct KirvaError {
    int32_t code;
    char* message;
} KirvaError;

/* Out-of-memory handler: gets the requested size, returns the block to use (or NULL). */
typedef void* (*KirvaErrorOOMHandler)(size_t size);

enum {
    /* Declared largest channel count; no operation checks it. */
    KIRVA_MAX_CHANNELS = 256,

    /* Kind flags in KirvaFileInfo.format: plain WAV (metadata from the file name), Spectrum
     * Lab ("inf1" chunk), station recording ("KIR1" chunk). */
    KIRVA_FORMAT_WAV = 0x100,
    KIRVA_FORMAT_SL = 0x200,
    KIRVA_FORMAT_KIRVA = 0x400,

    /* Sample encodings in the low 16 bits of KirvaFileInfo.format; recordings the library
     * opens are always KIRVA_FORMAT_PCM_16. */
    KIRVA_FORMAT_PCM_8 = 1,
    KIRVA_FORMAT_PCM_16 = 2,
    KIRVA_FORMAT_PCM_24 = 3,
    KIRVA_FORMAT_PCM_32 = 4,
    KIRVA_FORMAT_FLOAT = 6,
    KIRVA_FORMAT_DOUBLE = 7,

    /* Flags of kirva_open_file(); KIRVA_FILE_RDWR is refused. */
    KIRVA_FILE_READ = 16,
    KIRVA_FILE_WRITE = 32,
    KIRVA_FILE_RDWR = 48,
    /* Added to KIRVA_FILE_READ: a Spectrum Lab or plain WAV file opens whatever its name.  A
     * name that follows the station convention still gives its metadata; any other name gives
     * none (start 0, no beacon, station or antenna), and a plain WAV is then simply kind
     * KIRVA_FORMAT_WAV with the header's rate.  Station recordings are not affected. */
    KIRVA_FILE_ANY_NAME = 64,

    /* Polarisation codes of KirvaFileInfo.beacon_polarisation. */
    KIRVA_LHCP = 1,
    KIRVA_LHEP = 2,
    KIRVA_RHCP = 3,
    KIRVA_RHEP = 4,

    /* Error codes: the sound-file layer could not open or create the file; an argument is out
     * of range; the recording or its name does not have the required form. */
    KIRVA_ERROR_SYSTEM = 20000,
    KIRVA_ERROR_INVALID_ARG = 20001,
    KIRVA_ERROR_INVALID_FORMAT = 20002,
    /* kirva_repair_file(): the recording is being written (its journal is locked). */
    KIRVA_ERROR_IN_USE = 20003,

    /* Option bit of the GPS decoder: the signal's polarity is reversed. */
    KIRVA_SIGNAL_INVERSION = 1,
    /* Option bit of the GPS decoder: take RMC and GGA sentences of any talker ("$GNRMC",
     * "$GLGGA", "$GARMC", "$GBGGA", ...) as multi-constellation receivers send them, not only
     * "$GPRMC" and "$GPGGA".  The rules for the two sentences stay the same. */
    KIRVA_GPS_ANY_TALKER = 2
};

/* ---- Errors and the out-of-memory handler ---------------------------------------------- */

/* Releases an error record and its message.  error must not be NULL.  The shared record
 * stored when even an error record cannot be allocated (code 12, "Out of memory") is
 * accepted too and left alone. */
KIRVA_API void kirva_free_error(KirvaError* error);
/* The handler that the library calls when the system refuses an allocation.  The default
 * writes "Failed to allocate N bytes of memory" to standard error and ends the process with
 * status 1, so by default no function returns for lack of memory.  A handler installed with
 * kirva_set_oom_handler() may return a block of the requested size, or NULL: the function
 * that asked then fails as it documents (an error record with code 12, or its failure
 * result).  The handler is process-wide: set it once, before other threads use the library. */
KIRVA_API KirvaErrorOOMHandler kirva_get_oom_handler(void);
KIRVA_API void kirva_set_oom_handler(KirvaErrorOOMHandler handler);

/* ---- Time -------------------------------------------------------------------------------- */

/* UTC calendar time to KirvaTime: year in full (2013), month 1 to 12, day 1 to 31, hour,
 * minute, second, and microsecond, which is added as it is.  Out-of-range fields are
 * normalised as timegm() does (30 February is 1 or 2 March; second 60 is the next minute).
 * -1 when the conversion fails.  Example: (2013, 3, 23, 12, 35, 19, 0) is 1364042119000000. */
KIRVA_API KirvaTime kirva_mktime(int32_t year, int32_t month, int32_t day, int32_t hour,
                                 int32_t minute, int32_t second, int32_t microsecond);

/* Writes t following fmt ("%Y %M %D %h %m %s %u %%") into str and returns str, or NULL.
 * "%Y-%M-%DT%h:%m:%s.%u" needs 27 bytes.  Years 0 to 9999 are supported; other times give
 * NULL and write nothing.
 * Directives: %Y year (4 digits), %M month, %D day, %h hour, %m minute, %s second (2 digits
 * each), %u microseconds (6 digits), %% a '%'.  Any other directive gives NULL with errno
 * EINVAL, with what was written so far left unterminated.  There is no size argument: the
 * caller provides one byte per literal character and per "%%", 4 for %Y, 2 for %M %D %h %m
 * %s, 6 for %u, plus the terminator.  A time before 1970 is written as its own calendar time
 * (-1 is 1969-12-31T23:59:59.999999). */
KIRVA_API char* kirva_format_time(char* str, const char* fmt, KirvaTime t);

/* ---- Station file access ----------------------------------------------------------------- */

/* Opens a recording.
 *
 * KIRVA_FILE_READ: opens an existing WAV file of 16-bit PCM samples and fills *info (cleared
 * first).  Every WAV container is read alike: RIFF or RIFX byte order, a plain or a
 * WAVE_FORMAT_EXTENSIBLE format header (as sox and ffmpeg write for more than two channels),
 * and RF64 (captures past 4 GiB; its station chunks are not looked for).  A station recording (with
 * a "KIR1" chunk, whatever its name) gives its stored record; a Spectrum Lab recording ("inf1"
 * chunk) gives the Spectrum Lab rate (divided by the decimation factor when the header's rate shows
 * one), its time of the first sample when not 0, and the rest from its file name; a plain WAV gives
 * the header's rate and the file name's metadata.  Spectrum Lab and plain WAV files must be named
 * by the station convention, RAD_<beacon>_<YYYYMMDD>_<hhmm>_<location>_SYS00<antenna>.wav, for
 * example RAD_BEDOUR_20130323_1235_BEABCD_SYS001.wav.  format receives the kind flag OR
 * KIRVA_FORMAT_PCM_16 (1026 station, 514 Spectrum Lab, 258 plain WAV); n_channels, n_frames
 * and duration are filled for every kind.
 *
 * KIRVA_FILE_WRITE: creates (or replaces) a station recording described by *info, which is
 * only read: n_channels channels, 16-bit PCM, the WAV header's rate sample_rate rounded to an
 * integer while the exact rate goes into "KIR1".  Write the frames, then the marks
 * (kirva_write_pps()), then close: the chunks are completed at kirva_close_file().
 *
 * Returns the handle, or NULL with *error set: KIRVA_ERROR_SYSTEM with the sound-file layer's
 * message (no such file, not a sound file, cannot create), KIRVA_ERROR_INVALID_FORMAT with
 * "Invalid format" (not 16-bit PCM in one of those WAV containers) or the file-name parser's
 * message ("Invalid filename", "Invalid beacon", "Invalid date", "Invalid time", "Invalid
 * location", "Invalid antenna"), KIRVA_ERROR_INVALID_ARG for other flags or a NULL path or record.
 *
 * KIRVA_FILE_READ | KIRVA_FILE_ANY_NAME: as KIRVA_FILE_READ, but the name is never a reason to
 * fail (see KIRVA_FILE_ANY_NAME).  kirva_explain_file() tells people why a file fails. */
KIRVA_API KirvaFile* kirva_open_file(const char* path, unsigned int flags, KirvaFileInfo* info,
                                     KirvaError** error);
/* Closes the recording and releases the handle, also when it fails.  For a created file this
 * writes the final header with "KIR1" and, after the frames, "KIR2" with the marks.  0, or -1
 * when the sound-file layer reports an error (then the created file may be incomplete). */
KIRVA_API int kirva_close_file(KirvaFile* file);
/* Frame transfer.  frames is the caller's buffer of n_frames * n_channels interleaved samples
 * (16-bit integers, or doubles with full scale +-1.0).  Returns the number of whole frames
 * read or written: fewer at the end of the file, 0 at its end or when the layer refuses, -1
 * for a negative n_frames.  A created file holds at most 4 GiB (the WAV's sizes are 32 bits,
 * with room kept for a mark a second behind the frames): the frames past it are not written,
 * and errno is then EFBIG.  Read in blocks (a few thousand frames and up) to read a long
 * recording with memory that does not grow with it. */
KIRVA_API int32_t kirva_read_short(KirvaFile* file, short* frames, int32_t n_frames);
KIRVA_API int32_t kirva_read_double(KirvaFile* file, double* frames, int32_t n_frames);
KIRVA_API int32_t kirva_write_short(KirvaFile* file, const short* frames, int32_t n_frames);
KIRVA_API int32_t kirva_write_double(KirvaFile* file, const double* frames, int32_t n_frames);
/* Copies the station record that the open file holds (the one read from "KIR1", or the one
 * set on a file being created) into *info, with format, n_channels, n_frames and duration
 * filled as kirva_open_file() fills them.  0, or -1 for a recording without a station record;
 * info and error are then left alone. */
KIRVA_API int kirva_read_info(KirvaFile* file, KirvaFileInfo* info, KirvaError** error);
/* Replaces the station record of a file being created.  Its n_pps never exceeds the marks
 * already given with kirva_write_pps().  The WAV header's rate follows the record's
 * sample_rate rounded to an integer, as at creation (written with the header at the next
 * kirva_sync_file() or at close).  0, or -1 when the layer refuses (a file opened for
 * reading); error is not set. */
KIRVA_API int kirva_write_info(KirvaFile* file, const KirvaFileInfo* info, KirvaError** error);
/* Reads the stored marks into the caller's table of n_pps marks; n_pps must be exactly the
 * n_pps that kirva_open_file() reported.  Returns n_pps, or -1 (another count, no marks). */
KIRVA_API int32_t kirva_read_pps(KirvaFile* file, KirvaPPS* pps, int32_t n_pps);
/* Gives a file being created its n_pps marks (copied: the table stays the caller's) and sets
 * the record's n_pps.  Call it before kirva_close_file(), usually after the frames; a second
 * call replaces the table.  Returns n_pps, or -1 when the layer refuses (a file opened for
 * reading). */
KIRVA_API int32_t kirva_write_pps(KirvaFile* file, const KirvaPPS* pps, int32_t n_pps);

/* ---- Frame positioning --------------------------------------------------------------------- */
/* Moves a recording opened for reading so that the next kirva_read_short() or
 * kirva_read_double() starts at frame `frame` (0 to n_frames; n_frames is the end), forward or
 * back, without reading the frames in between.  The stored marks are not affected.  Returns
 * `frame`, or -1 (the position unchanged) when it lies outside 0 to n_frames, the file was
 * opened for writing or the sound-file layer refuses. */
KIRVA_API KirvaCount kirva_seek_frame(KirvaFile* file, KirvaCount frame);

/* ---- Why a recording cannot be read, in words --------------------------------------------- */

/* What keeps the file at path from being read whole with kirva_open_file(path, flags, ...), in
 * words for people, to print beside the error that kirva_open_file() gives (or beside a
 * recording that opened but is incomplete).  Examples:
 *   "24-bit PCM; only 16-bit PCM is read"
 *   "FLAC, not WAV; only WAV files of 16-bit PCM are read" (whatever the file's name)
 *   "truncated: the data chunk ends at frame 1000 of 48000; the PPS table is missing"
 *   "Invalid date in the name; names follow
 * RAD_<beacon>_<YYYYMMDD>_<hhmm>_<location>_<antenna>.wav, for example
 * RAD_BEDOUR_20130323_1235_BEABCD_SYS001.wav" A file whose "data" chunk ends before the length its
 * header states is truncated; so is a station recording whose "KIR2" holds fewer marks than its
 * record counts.  flags are those of kirva_open_file() for reading (KIRVA_FILE_READ, optionally
 * with KIRVA_FILE_ANY_NAME): the name is judged only without KIRVA_FILE_ANY_NAME. Returns a new
 * NUL-terminated text, released with free(), or NULL when there is nothing to add: the file reads
 * whole, or it cannot be opened at all (kirva_open_file()'s own message says why: no such file, not
 * a sound file), or memory is refused. */
KIRVA_API char* kirva_explain_file(const char* path, unsigned int flags);

/* The metadata that a station file name carries (see kirva_open_file()): *info is cleared,
 * then beacon fields, start, station_code and antenna_id are filled from the name at the end of
 * path (folders are ignored).  The file itself is not read, so this also tells what a
 * recording that cannot be opened was meant to be.  0, or -1 with *error set
 * (KIRVA_ERROR_INVALID_FORMAT, "Invalid filename", "Invalid beacon", ... as kirva_open_file()
 * gives them; KIRVA_ERROR_INVALID_ARG for a NULL path or record); *info is then all zero. */
KIRVA_API int kirva_parse_filename(const char* path, KirvaFileInfo* info, KirvaError** error);

/* ---- Channel utilities and location codes ------------------------------------------------- */

/* Removes channel ch (1 to n_chs) from n_frames interleaved frames of n_chs channels, in place:
 * afterwards the first n_frames * (n_chs - 1) samples are the frames without that channel;
 * the samples after them are stale.  A channel outside 1 to n_chs, or n_frames of 0 or less,
 * changes nothing. */
KIRVA_API void kirva_remove_channel_short(short* frames, int32_t n_frames, int ch, int n_chs);
/* 1 when channels ch1 and ch2 differ by less than delta (0 or more) in every frame (also for
 * no frames), else 0; stops at the first frame that differs by delta or more. */
KIRVA_API int kirva_compare_channel_short(const short* frames, int32_t n_frames, int delta, int ch1,
                                          int ch2, int n_chs);
/* 1 when location is a six-character code "BE" or "FR" (both letters in the same case) followed
 * by four letters, e.g. "BEABCD" or "frxyzw"; else 0 (also for NULL). */
KIRVA_API int kirva_is_vmo_location(const char* location);

/* ---- GPS timing decoder ------------------------------------------------------------------ */

/* What the GPS channel must carry.  Once a second the receiver's PPS output: a rectangular
 * pulse of pps_duration seconds (accepted when its length is within 5 % of that), rising by at
 * least pps_delta sample units within two frames and falling as much at its end.  Then, within
 * 0.99 s of the pulse's start, the receiver's serial output at bit_rate bits per second, 8N1,
 * the line resting at the low level (a rise starts a character; a data bit 0 is the high
 * level, 1 the low level), with edges of at least nmea_delta sample units within two frames.
 * The burst is listened to for 1560 bit times (and a small margin) from its first rise.  Its
 * first two sentences
 * must be RMC and GGA, in either order ("$GPRMC" and "$GPGGA"; any talker with
 * KIRVA_GPS_ANY_TALKER), each with a correct checksum in upper-case hexadecimal and CR LF; what
 * follows them is ignored.  With KIRVA_SIGNAL_INVERSION all of this holds with rise and fall
 * exchanged.
 *
 * What a mark holds: position is the frame index (counted from the last reset) of the pulse's
 * rise, one frame before the frame at which the rise was seen; time is the RMC sentence's UTC
 * time, whole seconds, as the receiver sent it.  A pulse of the wrong length, a missing burst
 * or a burst without a valid RMC gives no mark.
 *
 * The caller may read the record's fields; it must not change them.  latitude, longitude
 * (degrees, north and east positive) and altitude (metres) are those of the GGA sentence of
 * the last burst that gave a mark (0.0 when it held none). */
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
    short* frames;
    long n_pps; /* marks found since the last reset: pps[0] to pps[n_pps - 1] */
    long pps_capacity;
    long last_pps;
    KirvaPPS* pps; /* the decoder's own table, in order of position */
    double latitude;
    double longitude;
    double altitude;
} KirvaGPSDecoder;

/* The highest serial bit rate a decoder accepts, bit/s: its bit store holds a burst up to it. */
#define KIRVA_GPS_MAX_BIT_RATE 38400.0

/* A new decoder, or NULL when it cannot work with the arguments.
 *   mode          option bits: KIRVA_SIGNAL_INVERSION, KIRVA_GPS_ANY_TALKER (0 for neither)
 *   channel       the GPS channel, 1 to n_channels
 *   n_channels    channels per frame of the blocks to come, 1 to 8 (for wider frames, copy the
 *                 GPS channel into a buffer of its own and decode that as one channel)
 *   pps_duration  nominal pulse length in seconds, typically 0.1
 *   bit_rate      serial bit rate, bit/s, above 0 and at most KIRVA_GPS_MAX_BIT_RATE (38400),
 *                 typically 4800
 *   sample_rate   frames per second of the recording, typically 48000
 *   pps_delta     pulse edge threshold, in sample units (16-bit full scale is 32768): the
 *                 smallest difference between two samples two frames apart that counts as the
 *                 pulse's rise or fall; typically 8000, about half the pulse's height
 *   nmea_delta    serial edge threshold, in sample units, the same way; typically 3000, about
 *                 half the serial data's swing and well below pps_delta
 * NULL also when a burst would not fit the decoder's bit store (sample_rate / bit_rate too
 * large) or either threshold is below 1.  Release with kirva_free_gps_decoder(). */
KIRVA_API KirvaGPSDecoder* kirva_new_gps_decoder(int mode, int channel, int n_channels,
                                                 double pps_duration, double bit_rate,
                                                 double sample_rate, short pps_delta,
                                                 short nmea_delta);
/* Prepares the decoder for a new recording: no marks, frame counting from 0, no pulse or
 * burst in progress; the table keeps its storage.  The second argument is not used. */
KIRVA_API void kirva_reset_gps_decoder(KirvaGPSDecoder* decoder, long n_frames);
/* Releases the decoder and its mark table; pointers into the table become invalid. */
KIRVA_API void kirva_free_gps_decoder(KirvaGPSDecoder* decoder);
/* Decodes the next block of n_frames interleaved frames (n_channels 16-bit samples each), the
 * continuation of the previous block; how the recording is cut into blocks never changes the
 * marks.  A pulse or a burst may span blocks.
 * Returns the number of marks found in this block (*pps, when pps is not NULL, points to the
 * first of them inside the decoder's table, or is NULL), or -1 when the mark table could not
 * grow.  The marks belong to the decoder: *pps stays valid until the next call on this decoder
 * (decode, reset or free); copy them to keep them.  After -1 the block was not fully
 * consumed: continue with kirva_reset_gps_decoder()
 * and pass the frames from there on as a new recording (positions then count from the reset). */
KIRVA_API long kirva_decode_gps(KirvaGPSDecoder* decoder, const short* frames, long n_frames,
                                KirvaPPS** pps);

/* ---- GPS decoder counters ---------------------------------------------------------------- */

/* What a GPS decoder has seen since its creation or last reset, for telling an operator why a
 * channel gave few or no marks.  Counting never changes the marks.  A burst is counted once,
 * when it closes, under the first reason that stopped it. */
typedef struct KirvaGPSStats {
    long frames;         /* frames decoded */
    int largest_rise;    /* largest rise over two frames (x[i] - x[i-2], sign reversed with
                          * KIRVA_SIGNAL_INVERSION), in sample units, at most 32767; compare
                          * with pps_delta and nmea_delta */
    int reserved;        /* 0 */
    long rises;          /* rises of at least pps_delta that began a candidate pulse */
    long pulses;         /* candidate pulses whose fall came at the right length: accepted */
    long bursts;         /* accepted pulses whose listening time is over (each gave a mark or
                          * one of the reasons below) */
    long no_burst;       /* no serial edge of nmea_delta within 0.99 s of the pulse */
    long no_sentence;    /* serial bits, but no '$' among the characters */
    long garbled;        /* a sentence cut short, or with a wrong checksum, or without CR LF */
    long other_talker;   /* RMC or GGA of another talker than GP without KIRVA_GPS_ANY_TALKER */
    long other_sentence; /* the first two sentences were not RMC and GGA (or had too few fields) */
    long no_rmc;         /* two GGA sentences: no time */
    long no_fix;         /* the RMC's time or date was empty: the receiver had no fix */
    long marks;          /* marks found, as n_pps */
} KirvaGPSStats;

/* Fills *stats with the decoder's counters.  Neither argument may be NULL. */
KIRVA_API void kirva_gps_decoder_stats(const KirvaGPSDecoder* decoder, KirvaGPSStats* stats);

/* ---- Timing fit over a PPS table ------------------------------------------------------- */

/* What the PPS marks of a recording say about its clock: a least-squares line of mark time
 * against frame position over the marks that agree with it, wrong and repeated marks set
 * aside.  ppm is measured against nominal_rate, the rate the caller names: for a recording,
 * usually kirva_nominal_rate() of its stated rate, so that a calibrated file (whose stated
 * rate is the fitted one) still shows its sound card's drift. */
typedef struct KirvaTimingFit {
    double sample_rate;        /* frames per second the marks show (the line's slope) */
    double nominal_rate;       /* the rate the fit was asked about */
    double ppm;                /* (sample_rate - nominal_rate) / nominal_rate * 1e6 */
    KirvaTime start;           /* UTC time of frame 0 on the line, microseconds */
    double residual_rms;       /* RMS of the used marks' residuals, microseconds */
    double residual_max;       /* largest |residual| of the used marks, microseconds */
    KirvaCount n_marks;        /* marks given */
    KirvaCount n_used;         /* marks the line was fitted to */
    KirvaCount n_outliers;     /* marks off the line (a wrong time label, a false pulse) */
    KirvaCount n_out_of_order; /* marks that repeat the position or time of the mark before */
    KirvaCount n_missing;      /* whole seconds without a pulse between the first and last used
                                  mark, counted on the line (see kirva_fit_pps()) */
} KirvaTimingFit;

/* Marks of a fit, one byte each, in the optional `flags` table of kirva_fit_pps(). */
enum {
    KIRVA_MARK_USED = 0,
    KIRVA_MARK_OUTLIER = 1,
    KIRVA_MARK_OUT_OF_ORDER = 2 /* a repeat: a stale time, a mark stored twice */
};

/* Fits the n_pps marks at pps (positions in frames, times in microseconds, in any order)
 * against nominal_rate (frames per second, > 0) and fills *fit.
 * - The line is the one most marks agree with (within 0.1 s), among lines at a rate within
 *   1000 ppm of nominal_rate, refined by least squares; marks that do not agree are outliers,
 *   however many and wherever they are (first, last, a run).  Then outliers beyond five robust
 *   standard deviations (and at least two frame periods) are set aside and the line fitted
 *   again until none is left.
 * - A mark that repeats the position or the time of the mark before it in position order (a
 *   stale time, a mark stored twice) is out of order: set aside, neither used nor an outlier.
 *   Of marks on the line, one whose position or time does not advance past the used mark
 *   before it is out of order too.
 * - Missing seconds are counted on the line, from the first used mark to the last in position
 *   order: the line gives every mark's position a time, and a second (counted from the first
 *   used mark's time) holds a pulse when a used mark lies in it, or any mark whose position's
 *   time is within KIRVA_PULSE_TOLERANCE(fit) of it: a pulse in its place whose time label is
 *   wrong (an outlier) or stale (out of order) is not a missing second.
 * - A time step (the receiver's labels jump by 1 to 60 whole seconds for good, or for a run:
 *   a leap second applied late, the GPS-UTC offset learnt after a cold start) is recognised
 *   when at least three marks set aside lie a whole number of seconds off the line in one run
 *   of positions that holds no used mark.  Both sides are then used, with one rate and one
 *   offset per side; the start and every residual of a mark set aside are taken from the side
 *   that holds the first used mark (frame 0's side).  kirva_fit_pps_ext() reports the step.
 * - The marks are taken in position order (then time order), so the order of the table never
 *   changes the result.
 * - The data are centred before summing, so a day at 48 kHz fits to far better than 1e-6 Hz;
 *   differences are taken without overflow whatever values the table holds.
 * residuals (n_pps doubles, microseconds: mark time minus the line) and flags (n_pps bytes,
 * KIRVA_MARK_*) are filled for every mark when not NULL; both belong to the caller.
 * Returns 0, or -1 with an error (KIRVA_ERROR_INVALID_ARG) whose message gives the reason:
 * nominal_rate is not a positive finite number; pps or fit is NULL with n_pps > 0; fewer than
 * two marks; no two marks show a rate within 1000 ppm of nominal_rate; fewer than two marks
 * agree with the line; fewer than half of the marks that are not repeats agree with it, unless
 * at least two fifths do and at least ten times as many as agree with any other line; another
 * line that is no time step holds as many marks (the marks do not say which is right); the
 * fitted rate lies more than 1000 ppm from nominal_rate; frame 0's time is out of range.  Once a
 * line was found, *fit, residuals and flags describe it even when the result is refused, so a
 * caller can show what the marks look like. */
KIRVA_API int kirva_fit_pps(const KirvaPPS* pps, KirvaCount n_pps, double nominal_rate,
                            KirvaTimingFit* fit, double* residuals, unsigned char* flags,
                            KirvaError** error);

/* How far (microseconds) the position of a mark set aside may lie from a whole second of the
 * line and still prove that second's pulse present: five times the residual RMS, at least two
 * nominal frame periods and at least 10 ms.  Pulse detectors and sound cards scatter by a
 * millisecond at most, and an RMS over a few marks can underestimate it; a serial burst
 * follows its pulse by 0.1 s and more, so an edge of one mistaken for a pulse proves nothing. */
#define KIRVA_PULSE_TOLERANCE(fit)                                                    \
    ((5.0 * (fit).residual_rms > 2e6 / (fit).nominal_rate                             \
          ? (5.0 * (fit).residual_rms > 10000.0 ? 5.0 * (fit).residual_rms : 10000.0) \
          : (2e6 / (fit).nominal_rate > 10000.0 ? 2e6 / (fit).nominal_rate : 10000.0)))

/* A time step found by kirva_fit_pps_ext(). */
typedef struct KirvaTimingStep {
    KirvaCount position; /* frame of the first mark after the step */
    KirvaTime time;      /* UTC time of that frame on frame 0's side of the fit, microseconds */
    int64_t seconds;     /* labels after the step minus labels before, whole seconds */
} KirvaTimingStep;

/* kirva_fit_pps()'s record, the uncertainty of its figures and the time steps it found. */
typedef struct KirvaTimingFitExt {
    KirvaTimingFit fit;
    double sample_rate_stderr; /* standard error of fit.sample_rate, frames per second */
    double ppm_stderr;         /* the same in ppm of nominal_rate */
    double start_stderr;       /* standard error of fit.start, microseconds */
    KirvaCount n_steps;        /* 0; 1; 2 when the labels step away and back (a run inside) */
    KirvaTimingStep steps[2];  /* the first n_steps in position order */
    KirvaCount n_rival;        /* marks on the best other line (0: no other line holds two) */
} KirvaTimingFitExt;

/* kirva_fit_pps() with the extended record: the same fit, flags, residuals, result and
 * errors.  The standard errors take the residuals' scatter, but at least that of marks on
 * whole frames (a period / sqrt(12)), so exact marks still show what whole frames cannot
 * know; they are +infinity when the marks leave no degree of freedom for the scatter (two
 * marks, or three with a step).  On a refused fit they describe the line found, like *fit. */
KIRVA_API int kirva_fit_pps_ext(const KirvaPPS* pps, KirvaCount n_pps, double nominal_rate,
                                KirvaTimingFitExt* fit, double* residuals, unsigned char* flags,
                                KirvaError** error);

/* ---- Time of a frame, frame of a time ------------------------------------------------- */

/* A recording's clock line puts frame f (counted from 0 at its first frame; fractions, frames
 * before 0 and past the end are allowed) at start + f / sample_rate seconds, UTC.  start
 * (microseconds since 1970) and sample_rate (frames per second) are a KirvaTimingFit's start
 * and sample_rate when the recording has marks, else its KirvaFileInfo's start and
 * sample_rate.  Exact to the microsecond over a day at 192 kHz.
 * kirva_time_of_frame() stores the time of `frame`, rounded to the nearest microsecond
 * (halves away from zero), in *time.  kirva_frame_at_time() stores the frame at `time`
 * (a fraction: 2.5 lies halfway between frames 2 and 3) in *frame; it is the inverse, so
 * kirva_frame_at_time() of kirva_time_of_frame(f) lies within 0.5e-6 * sample_rate frames
 * of f.  Both return 0, or -1 with an error (KIRVA_ERROR_INVALID_ARG) when sample_rate is
 * not a positive finite number, the output pointer is NULL, or the result is out of range
 * (a time beyond 64 bits, a frame that is not finite). */
KIRVA_API int kirva_time_of_frame(KirvaTime start, double sample_rate, double frame,
                                  KirvaTime* time, KirvaError** error);
KIRVA_API int kirva_frame_at_time(KirvaTime start, double sample_rate, KirvaTime time,
                                  double* frame, KirvaError** error);

/* ---- Nominal sample rate ---------------------------------------------------------------- */

/* The rate a sound card was set to record at, from the rate a recording states: the standard
 * rate (8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 176400 or 192000 Hz)
 * within 0.1 % of stated_rate, or stated_rate itself when none is (also when it is not a
 * positive finite number).  A calibrated recording states the rate its PPS marks showed;
 * this gives back the rate its drift is measured against.  kirva_nominal_rate(48001.104) is
 * 48000; kirva_nominal_rate(5512.5) is 5512.5. */
KIRVA_API double kirva_nominal_rate(double stated_rate);

/* ---- Spectrogram ------------------------------------------------------------------------- */

/* A magnitude spectrogram: rows are frequencies, columns are analysis windows in time order.
 * Values are plain FFT magnitudes |sum_m w(m) x(m) e^(-2 pi i j m / N)| of the Hamming-weighted
 * window (N = n_fft_points): not divided by N or by the window's sum, not squared, not in
 * decibels.  For dB take 20 * log10(value); a sine of amplitude A on a bin's frequency gives
 * about A * 0.54 * N / 2.
 * The whole matrix (n_fft_points / 2 + 1 rows) is in mem; data and n_frequencies describe the
 * current view (all rows after computing, a band after kirva_spectrogram_filter()). */
typedef struct KirvaSpectrogram {
    int n_frequencies; /* rows in the current view */
    int n_times;       /* columns: windows */
    int n_fft_points;  /* window and FFT length, samples */
    double* data;      /* row f, column t at data[f * n_times + t] */
    double* mem;       /* the whole matrix; owned by the record */
    double dt;         /* n_fft_points / sample_rate: the LENGTH of one window in seconds, not the
                          spacing of the columns.  Column k starts at sample k * hop, hop =
                          n_fft_points - n_overlap_points, so columns are hop / sample_rate apart and
                          column k's centre lies at (k * hop + n_fft_points / 2) / sample_rate seconds
                          (stft_get_time_vector() gives them). */
    double df;         /* sample_rate / n_fft_points: the spacing of the rows, Hz */
    double frequency_min; /* frequency of the view's first row, Hz (0 after computing) */
    double frequency_max; /* frequency of the view's last row, Hz */
} KirvaSpectrogram;

/* Computes the spectrogram of n_samples samples of one channel (doubles, any scale: the
 * magnitudes follow it) with windows of n_fft_points samples that overlap by n_overlap_points
 * (0 to n_fft_points - 1; typically n_fft_points / 2).  n_times = (n_samples -
 * n_overlap_points) / hop; memory is n_times * (n_fft_points / 2 + 1) doubles, so cut a long
 * recording into pieces.  Returns a new record, released with kirva_free_spectrogram(), or
 * NULL with *error set: KIRVA_ERROR_INVALID_ARG when n_fft_points > n_samples or the overlap
 * is out of range, code 12 when memory is refused.  Calls may run in several threads (FFTW's
 * planner is serialised inside). */
KIRVA_API KirvaSpectrogram* kirva_spectrogram_compute(const double* samples, int n_samples,
                                                      int n_fft_points, int n_overlap_points,
                                                      double sample_rate, KirvaError** error);
/* Releases the record and its matrix (data then becomes invalid).  spect must not be NULL. */
KIRVA_API void kirva_free_spectrogram(KirvaSpectrogram* spect);
/* Narrows the view to the rows from freq_min to freq_max Hz (each rounded to the nearest row)
 * without copying: data, n_frequencies, frequency_min and frequency_max change; each call
 * selects its band from the whole matrix afresh.  A lower edge outside the matrix starts the
 * band at row 0, an upper edge above it ends the band at the last row.  freq_min > freq_max
 * (or a NaN edge) changes nothing. */
KIRVA_API void kirva_spectrogram_filter(KirvaSpectrogram* spect, double freq_min, double freq_max);
/* Axes of a spectrogram computed with the same counts.  The frequency of each row (n_window /
 * 2 + 1 values, Hz) and the centre of each window (one value per column, seconds from the first
 * sample).  New arrays owned by the caller, released with free(); NULL when n_window is below 1,
 * there is no window, or memory is refused. */
KIRVA_API double* stft_get_frequency_vector(int n_window, double sample_rate);
KIRVA_API double* stft_get_time_vector(int n_signal, int n_window, int n_overlap,
                                       double sample_rate);
/* The centre of the last window, seconds from the first sample (NaN when there is none). */
KIRVA_API double stft_get_nsecs(int n_signal, int n_window, int n_overlap, double sample_rate);

/* ---- Recording as it happens: crash safety of a recording being written --------------- */

/* A station recorder writes one file for hours.  So that a power cut or a killed process
 * loses nothing that reached the disk, it calls kirva_sync_file() every few seconds and, at
 * the same moments, appends the marks found since the last call to the file's journal
 * (kirva_append_journal()); after a clean kirva_close_file() it removes the journal.  A file
 * left unfinished is completed by kirva_repair_file(), from its whole frames and the journal.
 * The journal of PATH is PATH.journal unless the caller names another (journal_path): a text
 * file, "kirva-journal 1" then one line per mark, "pps <position> <time>".
 *
 * The protocol that keeps a power cut at any moment harmless:
 * - the journal is created (and its folder synced) before the recording;
 * - while the recording is open its writer holds an exclusive flock(2) on the journal, which
 *   kirva_repair_file() respects: a recording in use is never touched;
 * - a file that was synced once completes in order at kirva_close_file(): frames and "KIR2"
 *   flushed, then the header, flushed; only then does the writer remove the journal and sync
 *   the folder. */

/* For a file being created (KIRVA_FILE_WRITE): rewrites its header with every whole frame
 * written so far and the station record as last set (kirva_write_info()), counting no marks,
 * since "KIR2" follows the frames only at close; then flushes the file to its storage
 * (fsync).  Afterwards the file opens as a complete recording of those frames.  0, or -1 with
 * *error set: KIRVA_ERROR_SYSTEM with the sound-file layer's message (a full disk, an I/O
 * error), KIRVA_ERROR_INVALID_ARG for a file opened for reading. */
KIRVA_API int kirva_sync_file(KirvaFile* file, KirvaError** error);

/* Appends n_pps marks (0 allowed) to the journal of the recording at path (journal_path, or
 * path + ".journal" when journal_path is NULL), creating it when missing, and flushes it to its
 * storage.  Call it with the marks found since the previous call, right after
 * kirva_sync_file().  0, or -1 with *error set (KIRVA_ERROR_SYSTEM with the system's message). */
KIRVA_API int kirva_append_journal(const char* path, const char* journal_path, const KirvaPPS* pps,
                                   KirvaCount n_pps, KirvaError** error);

/* Completes the station recording at path whose writer stopped before closing it, as far as
 * its journal (journal_path, or path + ".journal" when NULL) proves it unfinished.  The chunks
 * are found by walking them, never by assuming a layout, and a chunk is never taken for
 * frames:
 * - an unfinished file in a recorder's layout ("fmt " and "KIR1" before "data", then frames,
 *   perhaps a "KIR2" its writer put behind them before it stopped) keeps every whole frame
 *   (a partial frame is cut off) and the marks of the journal and of that "KIR2" that fall
 *   inside them; "KIR1" keeps the fields of the last sync;
 * - a complete file is left byte for byte; its journal is removed when the file holds every
 *   mark of it, and its marks are added behind the frames when the file has none (a writer
 *   that could not write them, on a full disk);
 * - a file whose journal shows that no frame reached the disk (empty, or a header without
 *   frames) is removed with its journal;
 * - anything else (no journal beside an unfinished file, another layout, a journal that is
 *   not a regular file or not a journal, a journal that disagrees with a complete file) is
 *   left as it is, with an error.
 * A "frames N" line that an earlier, interrupted repair wrote is kept only where the file
 * agrees with it.  The file is flushed before its journal is removed.  Safe to run twice and
 * to interrupt: a later run finishes the same way.
 * Returns 1 when the file was completed, 0 when it was complete already, 2 when it held no
 * frame and was removed, -1 with *error set: KIRVA_ERROR_IN_USE when a writer holds the
 * journal's lock, KIRVA_ERROR_SYSTEM with the message of the layer or of the system (and why
 * the file is left as it is), KIRVA_ERROR_INVALID_ARG for a NULL path.  n_frames and n_pps
 * (each may be NULL) receive the frames and marks the recording holds. */
KIRVA_API int kirva_repair_file(const char* path, const char* journal_path, KirvaCount* n_frames,
                                KirvaCount* n_pps, KirvaError** error);

#ifdef __cplusplus
}
#endif

#endif /* KIRVA_H */
