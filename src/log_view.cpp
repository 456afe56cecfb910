#include "log_view.h"

void log_view_clear(GtkWidget* widget) {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget));
    GtkTextIter start, end;
    gtk_text_buffer_get_start_iter(buffer, &start);
    gtk_text_buffer_get_end_iter(buffer, &end);
    gtk_text_buffer_delete(buffer, &start, &end);
}

void log_view_print(GtkWidget* widget, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    log_view_vprint(widget, format, ap);
    va_end(ap);
}

void log_view_vprint(GtkWidget* widget, const char* format, va_list ap) {
    char* text = g_strdup_vprintf(format, ap);
    // The buffer takes only UTF-8, and file names are any bytes: bad ones become U+FFFD
    // rather than the whole text being refused.
    if (!g_utf8_validate(text, -1, nullptr)) {
        char* valid = g_utf8_make_valid(text, -1);
        g_free(text);
        text = valid;
    }
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget));
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buffer, &end);
    gtk_text_buffer_insert(buffer, &end, text, -1);
    g_free(text);
}
