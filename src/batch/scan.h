// The folder scan: every file whose name ends in ".wav" in a folder tree.
#pragma once

#include <glib.h>

struct BatchControl;

// Depth-first with an explicit stack: a folder's own recordings first, in listing order,
// then its subfolders, the last listed first.  Symbolic links to folders are not entered.
// After each folder is opened, pending events are handled and a stop request ends the scan
// with "Interrupted".  Returns the paths (the array owns them) or NULL with *error set.
GPtrArray* scan_dir(const char* path, const BatchControl* control, GError** error);
