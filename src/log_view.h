// The window's log: a read-only text view that the batch run appends to.
#pragma once

#include <cstdarg>

#include <gtk/gtk.h>

void log_view_clear(GtkWidget* widget);
// printf-style; appends at the end of the buffer, adds no line end and does not scroll.
void log_view_print(GtkWidget* widget, const char* format, ...) G_GNUC_PRINTF(2, 3);
void log_view_vprint(GtkWidget* widget, const char* format, va_list ap) G_GNUC_PRINTF(2, 0);
