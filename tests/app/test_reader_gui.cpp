// The reader's window, in-process: built from its definition, a folder chosen, Execute
// clicked, the main loop run until idle and the log read back.
#include <sys/wait.h>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "batch/run.h"
#include "batch/scan.h"
#include "kirva_reader_gui.h"
#include "log_view.h"
#include "temp_dir.h"
#include "tools/samples.h"
#include "ui_definition.h"

// fontconfig keeps its font cache until exit on purpose; it is not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }

namespace fs = std::filesystem;
using kirva::test::TempDir;

namespace {

// Pumps only the events already queued and then returns. The pending check keeps
// gtk_main_iteration from blocking when nothing is queued, so each step a test takes is fully
// handled before the next assertion runs.
void run_until_idle() {
    while (gtk_events_pending()) gtk_main_iteration();
}

// Returns the whole log as one UTF-8 string.
std::string buffer_text(GtkWidget* view) {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    // FALSE leaves out hidden characters. The returned copy belongs to the caller, which is why it
    // is freed below once it has been copied into out.
    char* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    std::string out = text;
    g_free(text);
    return out;
}

// The recordings of a folder in the order the scan gives them.
std::vector<std::string> scan_order(const fs::path& root) {
    // A control whose only non-null member is a callback that ignores both of its arguments, so
    // scanning here reports nothing.
    BatchControl control{[](void*, const char*) {}, nullptr, nullptr, nullptr, nullptr};
    // The array may be null, and both the loop and the unref check for that. On null the result is
    // an empty list.
    GPtrArray* files = scan_dir(root.c_str(), &control, nullptr);
    std::vector<std::string> out;
    for (guint i = 0; files != nullptr && i < files->len; ++i)
        out.emplace_back(static_cast<const char*>(g_ptr_array_index(files, i)));
    if (files != nullptr) g_ptr_array_unref(files);
    return out;
}

// Set once per suite by SetUpTestSuite. When it is false, every ReaderWindow test is skipped in
// SetUp.
bool have_display = false;

class ReaderWindow : public ::testing::Test {
protected:
    // gtk_init_check returns false instead of aborting when no display can be opened. The locale
    // is then reset to "C" because GTK initialisation adopts the environment's locale, and the
    // expected reports and logs assume a '.' decimal point, as in "5512.500000".
    static void SetUpTestSuite() {
        have_display = gtk_init_check(nullptr, nullptr);
        std::setlocale(LC_ALL, "C");
    }

    void SetUp() override {
        // GTEST_SKIP returns from SetUp, so a skipped test never builds a window.
        if (!have_display) GTEST_SKIP() << "no display";
        // work_in_progress is a global that several tests check is 0 after a run. It is reset here
        // so that one test's leftover value cannot leak into the next.
        work_in_progress = 0;
        GError* error = nullptr;
        // Every test that uses the fixture relies on the widgets this fills in app: window,
        // log_view, dir_chooser, execute_button and cancel_button.
        ASSERT_TRUE(app_build_window(&app, &error));
        gtk_widget_show_all(app.window);
        run_until_idle();
    }

    // app.window is null when the test itself closed the window
    // (ClosingTheWindowDuringARunEndsIt). The final pump lets queued destroy work finish before
    // the next test builds its own window.
    void TearDown() override {
        if (app.window != nullptr) gtk_widget_destroy(app.window);
        run_until_idle();
    }

    // Pending events are handled before the filename is read back. The read-back then confirms the
    // chooser really holds the folder that Execute will use.
    void choose(const fs::path& folder) {
        ASSERT_TRUE(
            gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(app.dir_chooser), folder.c_str()));
        run_until_idle();
        char* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(app.dir_chooser));
        ASSERT_NE(chosen, nullptr);
        EXPECT_EQ(fs::path(chosen), folder);
        g_free(chosen);
    }

    void execute() {
        // The click is emitted synchronously. The pump afterwards drains whatever the handler left
        // queued, so by the time execute() returns the run has ended.
        gtk_button_clicked(GTK_BUTTON(app.execute_button));
        run_until_idle();
    }

    std::string log() { return buffer_text(app.log_view); }

    // Calls action once, as the next event, when the log first contains text.
    void when_logged(const std::string& text, std::function<void()> action) {
        // Only one trigger is held at a time; a second call replaces the text and action of the
        // first.
        trigger_text = text;
        trigger_action = std::move(action);
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(app.log_view));
        // The handler stays connected for the buffer's lifetime. After the trigger fires,
        // trigger_action is empty, so later changes return at once. The log_view check covers
        // changes that arrive after the window has been destroyed.
        g_signal_connect(buffer, "changed", G_CALLBACK(+[](GtkTextBuffer*, ReaderWindow* self) {
                             if (!self->trigger_action || self->app.log_view == nullptr) return;
                             if (self->log().find(self->trigger_text) == std::string::npos) return;
                             // The action is deferred to an idle source instead of being run
                             // inside the "changed" emission. It therefore fires when the main
                             // loop next iterates, which, in the cancel tests, is while the run is
                             // still in progress.
                             g_idle_add(
                                 +[](gpointer data) {
                                     auto* s = static_cast<ReaderWindow*>(data);
                                     // The action is moved out and the member cleared before the
                                     // call. This makes it fire at most once, even if the action
                                     // itself changes the log.
                                     auto action = std::move(s->trigger_action);
                                     s->trigger_action = nullptr;
                                     if (action) action();
                                     return G_SOURCE_REMOVE;
                                 },
                                 self);
                         }),
                         this);
    }

    // Station recordings a.wav, b.wav, c.wav in a fresh folder.
    std::vector<std::string> make_recordings(int n) {
        // Names are 'a' + i, so n must stay small for the names to be letters. Each file uses
        // version 3, 8000 Hz and one channel, has 16000 frames and two marks, and starts i minutes
        // after 2012-01-01 00:00.
        for (int i = 0; i < n; ++i) {
            KirvaFileInfo info =
                samples::station_info(3, 8000, 1, kirva_mktime(2012, 1, 1, 0, i, 0, 0));
            auto marks = samples::pps_marks(2, 8000, info.start);
            EXPECT_EQ(samples::write_station(dir.file(std::string(1, char('a' + i)) + ".wav"), info,
                                             marks, 16000),
                      "");
        }
        // The scan order is returned rather than the creation order, because the log lists
        // recordings in the order the scan gives them.
        return scan_order(dir.path());
    }

    // Used only with two or more paths, since the text is always plural. One file gives "1 WAV
    // file read", as NamesThatAreNotUtf8AreLoggedReadably shows. n_done counts the leading
    // recordings logged as Done.
    std::string expected_log(const std::vector<std::string>& paths, size_t n_done,
                             bool interrupted) {
        std::string text = "Scanning directory '" + dir.path().string() +
                           "': " + std::to_string(paths.size()) + " WAV files read\n";
        for (size_t i = 0; i < n_done; ++i) text += "Processing " + paths[i] + ": Done\n";
        if (interrupted) text += "Interrupted\n";
        return text;
    }

    // Value-initialised so every widget pointer starts out null.
    App app{};
    TempDir dir;
    std::string trigger_text;
    std::function<void()> trigger_action;
};

}  // namespace

TEST(UiDefinition, IsTheWindowDefinitionWithoutTerminator) {
    // The line ending checked next must be the last byte: the array carries no terminating zero,
    // so its length is the text's length.
    EXPECT_EQ(kirva_reader_glade_len, 5243u);
    EXPECT_EQ(kirva_reader_glade[kirva_reader_glade_len - 1], '\n');
    std::string text(reinterpret_cast<const char*>(kirva_reader_glade), kirva_reader_glade_len);
    // rfind(prefix, 0) can match only at position 0, so this is a starts-with test.
    EXPECT_EQ(
        text.rfind(
            "<?xml version=\"1.0\"?>\n<interface>\n  <requires lib=\"gtk+\" version=\"2.16\"/>\n",
            0),
        0u);
    // Each handler name must appear as a handler attribute in the definition.
    for (const char* handler : {"on_window_destroy", "on_window_delete",
                                "on_execute_button_clicked", "on_cancel_button_clicked"})
        EXPECT_NE(text.find(std::string("handler=\"") + handler + "\""), std::string::npos)
            << handler;
}

TEST_F(ReaderWindow, IsBuiltAsDefined) {
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(app.window)), "KIRVA Reader");
    EXPECT_FALSE(gtk_text_view_get_editable(GTK_TEXT_VIEW(app.log_view)));
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(app.dir_chooser)),
              GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    EXPECT_TRUE(GTK_IS_BUTTON(app.execute_button));
    EXPECT_TRUE(GTK_IS_BUTTON(app.cancel_button));
}

TEST_F(ReaderWindow, LogViewAppendsWithoutLineEndsAndClears) {
    // Each call appends to the end of the buffer. A newline appears only when the format has one,
    // so three calls build "Processing x.wav: Done\n42".
    log_view_print(app.log_view, "Processing %s: ", "x.wav");
    log_view_print(app.log_view, "%s\n", "Done");
    log_view_print(app.log_view, "%d", 42);
    EXPECT_EQ(log(), "Processing x.wav: Done\n42");
    log_view_clear(app.log_view);
    EXPECT_EQ(log(), "");
}

TEST_F(ReaderWindow, ExecuteWithoutAFolderDoesNothing) {
    // With no folder chosen, Execute neither clears the log nor starts a run. Both of those show
    // in the checks that follow.
    log_view_print(app.log_view, "kept");
    execute();
    EXPECT_EQ(log(), "kept");
    EXPECT_EQ(work_in_progress, 0);
}

TEST_F(ReaderWindow, ExecuteWritesEveryReportAndLogsInScanOrder) {
    auto paths = make_recordings(3);
    samples::write_garbage(dir.file("zz.wav"));
    // The folder is scanned again after zz.wav is added, because the expected log must follow the
    // scan order of all four files.
    paths = scan_order(dir.path());
    choose(dir.path());
    execute();
    std::string expected = "Scanning directory '" + dir.path().string() + "': 4 WAV files read\n";
    for (const auto& p : paths) {
        expected += "Processing " + p + ": ";
        // The garbage file fails with its own line and produces no report, and the run goes on to
        // the remaining files.
        expected += fs::path(p).filename() == "zz.wav" ? "Format not recognised.\n" : "Done\n";
    }
    EXPECT_EQ(log(), expected);
    for (const char* name : {"a.txt", "b.txt", "c.txt"})
        EXPECT_TRUE(fs::exists(dir.path() / name)) << name;
    EXPECT_FALSE(fs::exists(dir.path() / "zz.txt"));
    EXPECT_EQ(work_in_progress, 0);
}

// File names are bytes; one that is not UTF-8 still gets its line in the log, with the
// replacement character where its bad bytes are.
TEST_F(ReaderWindow, NamesThatAreNotUtf8AreLoggedReadably) {
    KirvaFileInfo info = samples::station_info(3, 8000, 1, kirva_mktime(2012, 1, 1, 0, 0, 0, 0));
    // This recording has no marks and 800 frames; the byte 0xff makes the name invalid UTF-8.
    ASSERT_EQ(samples::write_station(dir.file("\xff.wav"), info, {}, 800), "");
    choose(dir.path());
    execute();
    EXPECT_EQ(log(), "Scanning directory '" + dir.path().string() + "': 1 WAV file read\n" +
                         "Processing " + dir.path().string() + "/\xef\xbf\xbd.wav: Done\n");
    // The report's name keeps the original byte, so only the logged text is replaced.
    EXPECT_TRUE(fs::exists(dir.path() / "\xff.txt"));
}

// A file of a report's name that is not a report is someone's own: the window leaves it too.
TEST_F(ReaderWindow, AFileThatIsNotAReportIsLeftAlone) {
    auto paths = make_recordings(2);
    // a.txt is created before Execute. The log then shows a refusal for a.wav, while b.wav is
    // still processed.
    std::ofstream(dir.file("a.txt")) << "my notes\n";
    choose(dir.path());
    execute();
    std::string expected = "Scanning directory '" + dir.path().string() + "': 2 WAV files read\n";
    for (const auto& p : paths) {
        expected += "Processing " + p + ": ";
        expected += fs::path(p).filename() == "a.wav"
                        ? "'" + dir.file("a.txt") + "' exists and is not a report; not replaced\n"
                        : "Done\n";
    }
    EXPECT_EQ(log(), expected);
    std::ifstream notes(dir.path() / "a.txt");
    std::string line;
    std::getline(notes, line);
    EXPECT_EQ(line, "my notes");
    EXPECT_TRUE(fs::exists(dir.path() / "b.txt"));
}

TEST_F(ReaderWindow, VerboseAddsTheStationBlock) {
    make_recordings(1);
    app.verbose = 1;
    choose(dir.path());
    execute();
    std::ifstream report(dir.path() / "a.txt");
    int n_lines = 0;
    for (std::string line; std::getline(report, line);) ++n_lines;
    // 22 lines are the 6 header lines, the 15 station lines and the "pps = " line, as in
    // test_report.cpp's verbose station report. The 2 is the two mark lines from pps_marks(2,
    // ...).
    EXPECT_EQ(n_lines, 22 + 2);
}

TEST_F(ReaderWindow, EmptyFolderAndUpperCaseExtensions) {
    samples::write_garbage(dir.file("A.WAV"));
    choose(dir.path());
    execute();
    // A.WAV is not counted, so the scan does not match the upper-case extension.
    EXPECT_EQ(log(), "Scanning directory '" + dir.path().string() + "': no WAV files\n");
}

TEST_F(ReaderWindow, CancelDuringARunFinishesTheRecordingInHand) {
    auto paths = make_recordings(3);
    choose(dir.path());
    // Cancel is clicked after the first "Processing" line appears. The recording already started
    // still ends as Done, then the run logs "Interrupted" and writes no further reports.
    when_logged("Processing", [this] { gtk_button_clicked(GTK_BUTTON(app.cancel_button)); });
    execute();
    EXPECT_EQ(log(), expected_log(paths, 1, true));
    EXPECT_TRUE(fs::exists(fs::path(paths[0]).replace_extension(".txt")));
    EXPECT_FALSE(fs::exists(fs::path(paths[1]).replace_extension(".txt")));
    EXPECT_EQ(work_in_progress, 0);

    // Cancel with no run active changes nothing; the next Execute runs normally.
    gtk_button_clicked(GTK_BUTTON(app.cancel_button));
    // The log equals a fresh three-file log, so Execute clears the earlier log before it runs.
    execute();
    EXPECT_EQ(log(), expected_log(paths, 3, false));
}

TEST_F(ReaderWindow, CancelDuringTheScan) {
    make_recordings(2);
    choose(dir.path());
    // Cancelled before any "Processing" line, so the scan line itself ends with "Interrupted" and
    // no report is written.
    when_logged("Scanning", [this] { gtk_button_clicked(GTK_BUTTON(app.cancel_button)); });
    execute();
    EXPECT_EQ(log(), "Scanning directory '" + dir.path().string() + "': Interrupted\n");
    EXPECT_FALSE(fs::exists(dir.path() / "a.txt"));
}

TEST_F(ReaderWindow, SecondExecuteDuringARunIsIgnored) {
    auto paths = make_recordings(3);
    choose(dir.path());
    // The nested click lands while the first run is still active. The log shows one run of three
    // recordings and no second "Scanning" line.
    when_logged("Processing", [this] { gtk_button_clicked(GTK_BUTTON(app.execute_button)); });
    execute();
    EXPECT_EQ(log(), expected_log(paths, 3, false));
}

// Cancel and then Execute, both clicked while a recording is processed, reach the run in the
// same event pass: the run stops as cancelled and no second run starts inside it.
TEST_F(ReaderWindow, ExecuteRightAfterCancelDuringARunIsIgnored) {
    auto paths = make_recordings(3);
    choose(dir.path());
    when_logged("Processing", [this] {
        gtk_button_clicked(GTK_BUTTON(app.cancel_button));
        gtk_button_clicked(GTK_BUTTON(app.execute_button));
    });
    execute();
    EXPECT_EQ(log(), expected_log(paths, 1, true));
    EXPECT_FALSE(fs::exists(fs::path(paths[1]).replace_extension(".txt")));
    EXPECT_EQ(work_in_progress, 0);
    // running returns to 0 even though the run ended by cancellation.
    EXPECT_EQ(app.running, 0);
}

TEST_F(ReaderWindow, ClosingTheWindowDuringARunEndsIt) {
    auto paths = make_recordings(3);
    choose(dir.path());
    // Destroying the window mid-run makes the app null its window and log_view and set
    // quit_pending. The recording in hand still gets its report, and the remaining ones do not.
    when_logged("Processing", [this] { gtk_widget_destroy(app.window); });
    execute();
    EXPECT_EQ(app.window, nullptr);
    EXPECT_EQ(app.log_view, nullptr);
    EXPECT_EQ(app.quit_pending, 1);
    EXPECT_EQ(work_in_progress, 0);
    EXPECT_TRUE(fs::exists(fs::path(paths[0]).replace_extension(".txt")));
    EXPECT_FALSE(fs::exists(fs::path(paths[1]).replace_extension(".txt")));
}

// The program itself: command-line errors and their exit statuses.
TEST(ReaderProgram, CommandLineErrors) {
    // A full path, because G_SPAWN_DEFAULT does not search PATH for argv[0].
    const std::string program = KIRVA_BINARY_DIR "/src/kirva-reader";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err_prefix;
        std::string out_part;
    } cases[] = {
        {{"/some/folder"}, 1, "Invalid number of arguments\n", ""},
        {{"-v", "extra"}, 1, "Invalid number of arguments\n", ""},
        {{"--bogus"}, 1, "Error parsing cmdline options: ", ""},
        {{"-x"}, 1, "Error parsing cmdline options: ", ""},
        {{"--help"}, 0, "", "- kirva_decoder"},
    };
    // SCOPED_TRACE labels failures with the case's first argument. An empty err_prefix or out_part
    // matches any output, so each case checks only the stream it names.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        // argv is built from c_str pointers into program and c.args, both of which outlive the
        // spawn. The trailing nullptr ends the list, as g_spawn_sync requires.
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        char* out = nullptr;
        char* err = nullptr;
        int wait_status = 0;
        GError* error = nullptr;
        ASSERT_TRUE(g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr,
                                 &out, &err, &wait_status, &error));
        // A crash or signal would fail here rather than produce a misleading exit status.
        ASSERT_TRUE(WIFEXITED(wait_status));
        EXPECT_EQ(WEXITSTATUS(wait_status), c.status);
        EXPECT_EQ(std::string(err).rfind(c.err_prefix, 0), 0u) << err;
        EXPECT_NE(std::string(out).find(c.out_part), std::string::npos) << out;
        g_free(out);
        g_free(err);
    }
}
