// File and folder functions, a walker over the recordings below a folder, a single-instance
// lock file and two bridges to DateTime.
//
// Functions that touch the file system return 0, or -1 with errno describing the failure; the
// predicates return 1 or 0; functions with an Error ** fill it with code KIRVA_ERROR_SYSTEM and
// also return -1.  Returned strings are the caller's, released with free().
#pragma once

#include <dirent.h>

#include <cstddef>
#include <cstdint>

#include "date_time.h"
#include "error.h"

// Flag bits of file_copy.
enum {
    FILE_COPY_EXCLUSIVE = 1,   // fail when the destination exists
    FILE_COPY_KEEP_TIMES = 8,  // give the destination the source's access and modification times
};

// The state of one walk; owned by the caller, usually on its stack.
struct DirWalk {
    DIR* dir;        // the folder being listed; none after a failed reopen
    char* dir_path;  // path of the folder being listed
    size_t dir_path_len;
    char* entry_path;       // the path built for the latest entry, returned to the caller
    size_t entry_path_len;  // length of the path last built in entry_path
    char** stack;           // folders found but not yet listed
    long stack_len;
    long stack_capacity;
};

int file_exists(const char* path);
int dir_exists(const char* path);
int dir_create(const char* path, uint16_t mode);
// Creates every missing folder of path; runs of separators count as one.
int dir_create_with_parents(const char* path, uint16_t mode);
char* dir_cwd(void);

// Yields every non-folder whose name ends in ".wav" below the folder: depth first, the
// recordings of a folder in listing order, sibling folders in reverse listing order.  The path
// belongs to the walker and is overwritten by the next read.  The end of the walk gives null
// with errno 0, a failure null with errno set; after null only dir_walk_close may follow.
int dir_walk_open(DirWalk* dir_walk, const char* path);
const char* dir_walk_read(DirWalk* dir_walk);
void dir_walk_close(DirWalk* dir_walk);

int file_copy(const char* src_path, const char* dest_path, unsigned int flags);
int file_copy_attrs(const char* src_path, const char* dest_path);

// The lock file holds the process id of the instance that runs, as decimal text.
int app_lock(const char* path, Error** error);
void app_unlock(const char* path);

// The parent of the folder that holds the running program, or null.
char* app_root(void);
// app_root's cut applied to a given program path: null with fewer than two separators.
char* app_root_of(const char* executable_path);

long ceil2(long x);

// "YYYY-MM-DDThh:mm" (UTC) into str, which holds at least 17 bytes; returns str.
char* format_date_time(const DateTime* dt, char* str);
// The start time of an older recording name "RAD_<beacon>_<yyyymmdd>_<hhmm>_<loc>_<ant>.wav".
int date_time_file(DateTime* dt, const char* filename, Error** error);
