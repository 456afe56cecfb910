// The reader's error domain: every failure it shows carries domain "app_error", code 1.
#pragma once

#include <glib.h>

#define APP_ERROR (app_error_quark())

enum { GAPP_ERROR_FAILED = 1 };

GQuark app_error_quark(void);
