// The reader's window program.
#include "kirva_reader_gui.h"

#include <clocale>
#include <cstdio>
#include <cstring>

#include "batch/run.h"
#include "log_view.h"
#include "ui_definition.h"

int verbose = 0;
int work_in_progress = 0;

namespace {

GOptionEntry options[] = {
    {"verbose", 'v', 0, G_OPTION_ARG_NONE, &verbose, "", nullptr},
    {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
};

// The handlers named in the window definition, found by name when the window is built.
struct HandlerEntry {
    const char* name;
    GCallback function;
};
const HandlerEntry handlers[] = {
    {"on_window_destroy", G_CALLBACK(on_window_destroy)},
    {"on_window_delete", G_CALLBACK(on_window_delete)},
    {"on_execute_button_clicked", G_CALLBACK(on_execute_button_clicked)},
    {"on_cancel_button_clicked", G_CALLBACK(on_cancel_button_clicked)},
};

void connect_handler(GtkBuilder*, GObject* object, const gchar* signal_name,
                     const gchar* handler_name, GObject*, GConnectFlags flags, gpointer user_data) {
    for (const auto& handler : handlers) {
        if (std::strcmp(handler.name, handler_name) == 0) {
            g_signal_connect_data(object, signal_name, handler.function, user_data, nullptr, flags);
            return;
        }
    }
    g_warning("Could not find signal handler '%s'", handler_name);
}

void gui_log(void* data, const char* text) {
    auto* app = static_cast<App*>(data);
    // After the window is closed the log is gone; the run's remaining lines go nowhere.
    if (app->log_view != nullptr) log_view_print(app->log_view, "%s", text);
}

void gui_pump(void*) {
    while (gtk_events_pending()) gtk_main_iteration();
}

bool gui_stop_requested(void*) { return work_in_progress == 0; }

}  // namespace

gboolean on_window_delete(GtkWidget*, GdkEvent*, App*) { return FALSE; }

void on_window_destroy(GtkWidget*, App* app) {
    // A run in progress stops at its next check point as on Cancel, and must not reach the
    // widgets that are going away.
    work_in_progress = 0;
    app->window = nullptr;
    app->dir_chooser = nullptr;
    app->execute_button = nullptr;
    app->cancel_button = nullptr;
    app->log_view = nullptr;
    if (app->running)
        app->quit_pending = 1;
    else if (gtk_main_level() > 0)
        gtk_main_quit();
}

void on_execute_button_clicked(GtkWidget*, App* app) {
    // A click delivered while a run handles events; after Cancel the flag is down while the
    // run is still on the stack, so the run's own mark turns the click away too.
    if (work_in_progress || app->running) return;
    char* folder = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(app->dir_chooser));
    if (folder == nullptr) return;

    work_in_progress = 1;
    app->running = 1;
    log_view_clear(app->log_view);
    BatchControl control{gui_log, gui_pump, gui_stop_requested, nullptr, app};
    batch_run(folder, app->verbose, 1, &control);
    g_free(folder);
    work_in_progress = 0;
    app->running = 0;
    if (app->quit_pending && gtk_main_level() > 0) gtk_main_quit();
}

void on_cancel_button_clicked(GtkWidget*, App*) { work_in_progress = 0; }

gboolean app_build_window(App* app, GError** error) {
    GtkBuilder* builder = gtk_builder_new();
    if (!gtk_builder_add_from_string(builder, reinterpret_cast<const gchar*>(kirva_reader_glade),
                                     kirva_reader_glade_len, error)) {
        g_object_unref(builder);
        return FALSE;
    }
    app->window = GTK_WIDGET(gtk_builder_get_object(builder, "window"));
    app->dir_chooser = GTK_WIDGET(gtk_builder_get_object(builder, "dir_chooser_button"));
    app->execute_button = GTK_WIDGET(gtk_builder_get_object(builder, "execute_button"));
    app->cancel_button = GTK_WIDGET(gtk_builder_get_object(builder, "cancel_button"));
    app->log_view = GTK_WIDGET(gtk_builder_get_object(builder, "log_view"));
    gtk_builder_connect_signals_full(builder, connect_handler, app);
    g_object_unref(builder);

    PangoFontDescription* font = pango_font_description_from_string("monospace 10");
    gtk_widget_modify_font(app->log_view, font);
    pango_font_description_free(font);
    return TRUE;
}

int kirva_reader_main(int argc, char** argv) {
    App* app = g_slice_new0(App);
    // The toolkit's own options are taken out here; the display is opened only once the
    // command line is known to be good, so usage errors need no display.
    gtk_parse_args(&argc, &argv);

    GError* error = nullptr;
    GOptionContext* context = g_option_context_new("- kirva_decoder");
    g_option_context_add_main_entries(context, options, nullptr);
    if (!g_option_context_parse(context, &argc, &argv, &error)) {
        std::fprintf(stderr, "Error parsing cmdline options: %s\n", error->message);
        g_error_free(error);
        g_option_context_free(context);
        g_slice_free(App, app);
        return 1;
    }
    g_option_context_free(context);
    if (argc != 1) {
        std::fprintf(stderr, "Invalid number of arguments\n");
        g_slice_free(App, app);
        return 1;
    }
    app->verbose = verbose;

    gtk_init(&argc, &argv);
    if (!app_build_window(app, &error)) {
        std::fprintf(stderr, "Error reading UI definition: %s\n", error->message);
        g_error_free(error);
        g_slice_free(App, app);
        return 1;
    }
    gtk_widget_show_all(app->window);
    // The toolkit set the locale from the environment; reports always use "." in numbers.
    std::setlocale(LC_ALL, "C");
    gtk_main();
    g_slice_free(App, app);
    return 0;
}
