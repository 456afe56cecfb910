// The metadata report: one text file beside each recording, written from what the library
// reads out of it.
#pragma once

#include <glib.h>

#include "kirva.h"

// Opens the recording, fills *info, reads its PPS table into a new malloc'd *pps (NULL when
// it has no marks) and closes it again.
gboolean read_kirva_file(const char* path, KirvaFileInfo* info, KirvaPPS** pps, GError** error);

// The report's path: the recording's path with its extension replaced by ".txt".  Only the
// file name is cut, so a "." in a folder name never moves the report out of its folder.
// Released with free().
char* build_out_path(const char* path);

// Reads the recording at path and writes its report; verbose adds the station block.
// The report replaces an older one only once it is complete, and only an older report: any
// other file of that name is left alone and the recording fails.
gboolean process_file(const char* path, int verbose, GError** error);

// For a process that has to end at once: removes the temporary files of the reports being
// written right now and keeps any more from being created.  Call it right before _exit.
void report_remove_temporaries_for_exit(void);
