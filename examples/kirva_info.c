/* kirva_info: prints the metadata and the first PPS marks of a recording.
 *
 *   kirva_info RECORDING.wav
 *
 * Works for station recordings, Spectrum Lab recordings and plain WAV files named
 * RAD_<beacon>_<yyyymmdd>_<hhmm>_<location>_<antenna>.wav. */
#include <kirva.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>

#define MAX_MARKS_SHOWN 5

/* Bits are tested in this order, so a format word that carries the station bit reads as a station
   recording whatever other bits it has. */
static const char* kind_name(int32_t format) {
    if (format & KIRVA_FORMAT_KIRVA) return "station recording";
    if (format & KIRVA_FORMAT_SL) return "Spectrum Lab recording";
    if (format & KIRVA_FORMAT_WAV) return "plain WAV recording";
    return "unknown";
}

/* Calendar form of t, or its microsecond count where it has none. */
static const char* time_text(char* text, size_t size, KirvaTime t) {
    /* Negative times, and any time the library cannot format, fall back to the raw count: -5
       prints as "-5 us". Either way the result points into the caller's buffer. */
    if (t < 0 || kirva_format_time(text, "%Y-%M-%DT%h:%m:%s.%u", t) == NULL)
        snprintf(text, size, "%" PRId64 " us", t);
    return text;
}

static void print_marks(KirvaFile* file, const KirvaFileInfo* info) {
    KirvaPPS* marks;
    int32_t i, shown;
    char text[32];
    /* Nothing is allocated for a zero or negative count. The upper bound keeps the byte size
       within int32_t, so the narrowing cast in the read call below cannot wrap. */
    if (info->n_pps <= 0 || info->n_pps > INT32_MAX / (int32_t)sizeof(KirvaPPS)) return;
    marks = malloc((size_t)info->n_pps * sizeof *marks);
    if (marks == NULL) return;
    /* The table is read whole: the count must be exactly the one the file states. */
    if (kirva_read_pps(file, marks, (int32_t)info->n_pps) < 0) {
        printf("PPS marks could not be read\n");
    } else {
        /* At most MAX_MARKS_SHOWN rows are printed: 3 marks show 3 rows, 1000 marks show 5. */
        shown = info->n_pps < MAX_MARKS_SHOWN ? (int32_t)info->n_pps : MAX_MARKS_SHOWN;
        for (i = 0; i < shown; ++i) {
            printf("  mark %" PRId32 ": frame %" PRId64 ", %s\n", i, marks[i].position,
                   time_text(text, sizeof text, marks[i].time));
        }
    }
    free(marks);
}

int main(int argc, char** argv) {
    KirvaFileInfo info;
    KirvaError* error = NULL;
    KirvaFile* file;
    char text[32];

    /* Exit code 2 means wrong usage, 1 means the file could not be opened or closed, and 0 means
       success. */
    if (argc != 2) {
        fprintf(stderr, "usage: %s RECORDING.wav\n", argv[0]);
        return 2;
    }
    /* On failure the library fills error, which is freed with kirva_free_error. The fields of info
       are read only after a successful open. */
    file = kirva_open_file(argv[1], KIRVA_FILE_READ, &info, &error);
    if (file == NULL) {
        fprintf(stderr, "%s: %s (code %d)\n", argv[1], error->message, (int)error->code);
        kirva_free_error(error);
        return 1;
    }

    printf("%-18s %s (format %d)\n", "kind", kind_name(info.format), (int)info.format);
    printf("%-18s %d\n", "version", (int)info.version);
    printf("%-18s %d\n", "channels", (int)info.n_channels);
    printf("%-18s %" PRId64 "\n", "frames", info.n_frames);
    printf("%-18s %.4f Hz\n", "sample rate", info.sample_rate);
    printf("%-18s %s\n", "start", time_text(text, sizeof text, info.start));
    /* The duration is held in microseconds and printed in seconds. */
    printf("%-18s %.6f s\n", "duration", info.duration / 1e6);
    printf("%-18s %s, %.1f Hz, power %.1f, polarisation %d\n", "beacon", info.beacon_code,
           info.beacon_frequency, info.beacon_power, (int)info.beacon_polarisation);
    printf("%-18s %.1f Hz\n", "local oscillator", info.lo_frequency);
    printf("%-18s %s%s\n", "station", info.station_code,
           kirva_is_vmo_location(info.station_code) ? " (BE/FR location code)" : "");
    printf("%-18s %d\n", "antenna", (int)info.antenna_id);
    /* Observer and description are optional and are skipped when empty. */
    if (info.observer_code[0] != '\0') printf("%-18s %s\n", "observer", info.observer_code);
    if (info.description[0] != '\0') printf("%-18s %s\n", "description", info.description);
    printf("%-18s %" PRId64 "\n", "PPS marks", info.n_pps);
    /* The marks are printed after their count, so the count still appears when the table cannot be
       read. */
    print_marks(file, &info);

    /* A failed close makes the run exit with 1, even though everything was already printed. */
    if (kirva_close_file(file) != 0) {
        fprintf(stderr, "%s: error while closing\n", argv[1]);
        return 1;
    }
    return 0;
}
