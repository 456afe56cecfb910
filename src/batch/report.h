// The metadata report: one text file beside each recording, written from what the library
// reads out of it.
#pragma once

#include <glib.h>

#include "kirva.h"

// How a recording is opened and how its failure is told.  The defaults are the reader's: a
// recording must be named by the station convention unless it carries its own station record,
// and a failure shows the library's message alone.
struct ReportOptions {
    int verbose = 0;
    // Opened with KIRVA_FILE_ANY_NAME: a recording named on kirva-report's command line is
    // read whatever its name; without a station name it has no start ("start = unknown").
    bool any_name = false;
    // A recording that cannot be opened fails with the library's message followed by what
    // kirva_explain_file() says the file is.
    bool explain = false;
};

// Opens the recording, fills *info, reads its PPS table into a new malloc'd *pps (NULL when
// it has no marks) and closes it again.
gboolean read_kirva_file(const char* path, KirvaFileInfo* info, KirvaPPS** pps, GError** error);
gboolean read_kirva_file(const char* path, const ReportOptions& options, KirvaFileInfo* info,
                         KirvaPPS** pps, GError** error);

// The report's path: the recording's path with its extension replaced by ".txt".  Only the
// file name is cut, so a "." in a folder name never moves the report out of its folder.
// Released with free().
char* build_out_path(const char* path);

// Reads the recording at path and writes its report; verbose adds the station block.
// The report replaces an older one only once it is complete, and only an older report: any
// other file of that name is left alone and the recording fails.
gboolean process_file(const char* path, int verbose, GError** error);
gboolean process_file(const char* path, const ReportOptions& options, GError** error);

// For a process that has to end at once: removes the temporary files of the reports being
// written right now and keeps any more from being created.  Call it right before _exit.
void report_remove_temporaries_for_exit(void);
