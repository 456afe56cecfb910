// The reader's window: command line, the window built from its definition, and the
// handlers of its buttons.
#pragma once

#include <gtk/gtk.h>

// The application record, one per process, passed to every signal handler.
struct App {
    GtkWidget* window;
    GtkWidget* dir_chooser;
    GtkWidget* execute_button;
    GtkWidget* cancel_button;
    GtkWidget* log_view;
    int verbose;
    // A run is inside the Execute handler.
    int running;
    // The window was closed during a run: the main loop is quit once the run has returned.
    int quit_pending;
};

// Set by the "verbose" switch; copied into App.
extern int verbose;
// Nonzero while a run is active; Cancel sets it to 0 as the stop request.
extern int work_in_progress;

#define KIRVA_HANDLER extern "C" G_MODULE_EXPORT __attribute__((visibility("default")))

KIRVA_HANDLER gboolean on_window_delete(GtkWidget* widget, GdkEvent* event, App* app);
KIRVA_HANDLER void on_window_destroy(GtkWidget* widget, App* app);
KIRVA_HANDLER void on_execute_button_clicked(GtkWidget* widget, App* app);
KIRVA_HANDLER void on_cancel_button_clicked(GtkWidget* widget, App* app);

// Builds the window from the compiled-in definition into app's widget fields, connects the
// handlers with app as their data and sets the log's font; the window is not shown yet.
gboolean app_build_window(App* app, GError** error);

// The whole program: returns the exit status.
int kirva_reader_main(int argc, char** argv);
