// The folder scan of a batch run.
#include "batch/scan.h"

#include <memory>

#include "batch/app_error.h"
#include "batch/run.h"

namespace {

struct PtrArrayUnref {
    void operator()(GPtrArray* array) const { g_ptr_array_unref(array); }
};
struct DirClose {
    void operator()(GDir* dir) const { g_dir_close(dir); }
};
struct GFree {
    void operator()(char* p) const { g_free(p); }
};

}  // namespace

GPtrArray* scan_dir(const char* path, const BatchControl* control, GError** error) {
    std::unique_ptr<GPtrArray, PtrArrayUnref> files(g_ptr_array_new_with_free_func(g_free));
    // Folders still to be listed; popping from the end makes the walk depth-first without
    // recursion, so a deep tree does not grow the call stack.
    std::unique_ptr<GPtrArray, PtrArrayUnref> stack(g_ptr_array_new_with_free_func(g_free));
    g_ptr_array_add(stack.get(), g_strdup(path));

    while (stack->len > 0) {
        std::unique_ptr<char, GFree> dir_path(
            static_cast<char*>(g_ptr_array_steal_index(stack.get(), stack->len - 1)));
        std::unique_ptr<GDir, DirClose> dir(g_dir_open(dir_path.get(), 0, error));
        if (!dir) return nullptr;

        batch_pump(control);
        if (batch_stop_requested(control)) {
            g_set_error_literal(error, APP_ERROR, GAPP_ERROR_FAILED, "Interrupted");
            return nullptr;
        }

        while (const char* name = g_dir_read_name(dir.get())) {
            char* entry = g_build_filename(dir_path.get(), name, nullptr);
            // The directory test follows links and the link test does not: a link to a
            // folder is never entered.
            if (g_file_test(entry, G_FILE_TEST_IS_DIR) && !g_file_test(entry, G_FILE_TEST_IS_SYMLINK))
                g_ptr_array_add(stack.get(), entry);
            else if (g_str_has_suffix(name, ".wav"))
                g_ptr_array_add(files.get(), entry);
            else
                g_free(entry);
        }
    }
    return files.release();
}
