// The folder scan of a batch run.
#include "batch/scan.h"

#include <cstring>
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

// ".WAV", ".Wav" and the like: a recording by its name but for the case of its extension.
bool has_other_case_wav_suffix(const char* name) {
    size_t len = std::strlen(name);
    return len >= 4 && g_ascii_strcasecmp(name + len - 4, ".wav") == 0;
}

}  // namespace

GPtrArray* scan_dir(const char* path, const BatchControl* control, GError** error,
                    ScanNotes* notes) {
    std::unique_ptr<GPtrArray, PtrArrayUnref> files(g_ptr_array_new_with_free_func(g_free));
    // Folders still to be listed; popping from the end makes the walk depth-first without
    // recursion, so a deep tree does not grow the call stack.
    std::unique_ptr<GPtrArray, PtrArrayUnref> stack(g_ptr_array_new_with_free_func(g_free));
    g_ptr_array_add(stack.get(), g_strdup(path));

    bool is_root = true;
    while (stack->len > 0) {
        std::unique_ptr<char, GFree> dir_path(
            static_cast<char*>(g_ptr_array_steal_index(stack.get(), stack->len - 1)));
        GError* open_error = nullptr;
        std::unique_ptr<GDir, DirClose> dir(g_dir_open(dir_path.get(), 0, &open_error));
        if (!dir) {
            // Only a subfolder is skipped: the folder asked for has to be there.
            if (notes != nullptr && notes->skip_unreadable && !is_root) {
                notes->skipped.push_back({dir_path.get(), open_error->message});
                g_error_free(open_error);
                continue;
            }
            g_propagate_error(error, open_error);
            return nullptr;
        }
        is_root = false;

        batch_pump(control);
        if (batch_stop_requested(control)) {
            g_set_error_literal(error, APP_ERROR, GAPP_ERROR_FAILED, "Interrupted");
            return nullptr;
        }

        while (const char* name = g_dir_read_name(dir.get())) {
            char* entry = g_build_filename(dir_path.get(), name, nullptr);
            // The directory test follows links and the link test does not: a link to a
            // folder is never entered.
            if (g_file_test(entry, G_FILE_TEST_IS_DIR) &&
                !g_file_test(entry, G_FILE_TEST_IS_SYMLINK))
                g_ptr_array_add(stack.get(), entry);
            else if (g_str_has_suffix(name, ".wav"))
                g_ptr_array_add(files.get(), entry);
            else {
                if (notes != nullptr && has_other_case_wav_suffix(name)) ++notes->n_other_case;
                g_free(entry);
            }
        }
    }
    return files.release();
}
