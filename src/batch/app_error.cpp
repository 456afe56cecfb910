/*
 * Supplies the GQuark behind APP_ERROR for the reader's GError reports.
 */
#include "batch/app_error.h"

GQuark app_error_quark(void) { return g_quark_from_static_string("app_error"); }
