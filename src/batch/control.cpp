// How the run and the scan reach their host.
#include "batch/run.h"

// Formats like printf into a heap string, hands it to the host's log callback, then frees it.
void batch_log(const BatchControl* control, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    char* text = g_strdup_vprintf(format, ap);
    va_end(ap);
    control->log(control->data, text);
    g_free(text);
}

// pump is optional: a null callback means nothing to pump.
void batch_pump(const BatchControl* control) {
    if (control->pump != nullptr) control->pump(control->data);
}

// A null stop_requested callback means no stop is ever requested.
bool batch_stop_requested(const BatchControl* control) {
    return control->stop_requested != nullptr && control->stop_requested(control->data);
}
