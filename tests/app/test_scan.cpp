// The folder scan: which files count as recordings, and in which order they come.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "batch/app_error.h"
#include "batch/run.h"
#include "batch/scan.h"
#include "temp_dir.h"
#include "unprivileged.h"

namespace fs = std::filesystem;
using kirva::test::give_to_nobody;
using kirva::test::run_unprivileged;
using kirva::test::TempDir;

namespace {

void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

// Names in a folder in the file system's own listing order.
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (dirent* entry = readdir(d)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    return names;
}

// A host whose pump runs a test's action and whose stop flag the test sets.
struct TestHost {
    std::function<void(int)> on_pump;
    int n_pumps = 0;
    bool stop = false;
    BatchControl control{
        [](void*, const char*) {},
        [](void* data) {
            auto* host = static_cast<TestHost*>(data);
            ++host->n_pumps;
            if (host->on_pump) host->on_pump(host->n_pumps);
        },
        [](void* data) { return static_cast<TestHost*>(data)->stop; },
        nullptr,
        this,
    };
};

struct ScanResult {
    std::vector<std::string> paths;
    GError* error = nullptr;
    ~ScanResult() { g_clear_error(&error); }
};

void scan(const fs::path& root, TestHost& host, ScanResult& result) {
    GPtrArray* files = scan_dir(root.c_str(), &host.control, &result.error);
    if (files == nullptr) return;
    for (guint i = 0; i < files->len; ++i)
        result.paths.emplace_back(static_cast<const char*>(g_ptr_array_index(files, i)));
    g_ptr_array_unref(files);
}

std::vector<std::string> relative(const std::vector<std::string>& paths, const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(fs::path(p).lexically_relative(root).string());
    return out;
}

}  // namespace

// Root's recordings first, then y's, then x's when x is listed before y: the last listed
// subfolder is taken first and finished, with its own subfolders, before the next one.
TEST(ScanDir, RootFirstThenSubfoldersLastListedFirst) {
    TempDir dir;
    const fs::path root = dir.path();
    for (const char* name : {"a.wav", "b.wav", "x/x1.wav", "x/x2.wav", "x/deep/xd.wav", "y/y1.wav"})
        touch(root / name);

    std::vector<std::string> root_files, subfolders;
    for (const auto& name : listing(root))
        (fs::is_directory(root / name) ? subfolders : root_files).push_back(name);
    ASSERT_EQ(subfolders.size(), 2u);
    const bool x_first = subfolders[0] == "x";
    std::vector<std::string> x_order;
    for (const auto& name : listing(root / "x"))
        if (name != "deep") x_order.push_back("x/" + name);
    // Inside x, its own files come before its subfolder "deep".
    x_order.push_back("x/deep/xd.wav");

    std::vector<std::string> expected = root_files;
    std::vector<std::string> y_order = {"y/y1.wav"};
    for (const auto& part : x_first ? std::vector{y_order, x_order} : std::vector{x_order, y_order})
        expected.insert(expected.end(), part.begin(), part.end());

    TestHost host;
    ScanResult result;
    scan(root, host, result);
    ASSERT_EQ(result.error, nullptr) << result.error->message;
    EXPECT_EQ(relative(result.paths, root), expected);
    // One event pass per folder: root, x, x/deep, y.
    EXPECT_EQ(host.n_pumps, 4);
}

TEST(ScanDir, OnlyNamesEndingInLowerCaseWavAreRecordings) {
    TempDir dir;
    const fs::path root = dir.path();
    for (const char* name :
         {"A.WAV", "b.Wav", "c.wav.txt", "c.txt", "wav", "d.wave", ".wav", "e.wav"})
        touch(root / name);
    fs::create_directories(root / "folder.wav");
    touch(root / "folder.wav" / "inner.wav");

    TestHost host;
    ScanResult result;
    scan(root, host, result);
    ASSERT_EQ(result.error, nullptr);
    std::vector<std::string> got = relative(result.paths, root);
    std::sort(got.begin(), got.end());
    // A folder whose name ends in ".wav" is scanned as a folder, not taken as a recording.
    EXPECT_EQ(got, (std::vector<std::string>{".wav", "e.wav", "folder.wav/inner.wav"}));
}

TEST(ScanDir, UpperCaseExtensionsGiveAnEmptyList) {
    TempDir dir;
    touch(dir.path() / "A.WAV");
    TestHost host;
    ScanResult result;
    scan(dir.path(), host, result);
    ASSERT_EQ(result.error, nullptr);
    EXPECT_TRUE(result.paths.empty());
}

TEST(ScanDir, SymbolicLinksToFoldersAreNotEntered) {
    TempDir dir;
    const fs::path root = dir.path();
    touch(root / "real" / "r.wav");
    fs::create_directory_symlink(root / "real", root / "link");
    // A link to a folder whose name ends in ".wav" lands in the list like a file.
    fs::create_directory_symlink(root / "real", root / "link.wav");

    TestHost host;
    ScanResult result;
    scan(root, host, result);
    ASSERT_EQ(result.error, nullptr);
    std::vector<std::string> got = relative(result.paths, root);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"link.wav", "real/r.wav"}));
}

// A folder that cannot be listed fails the whole scan.  Removing a listed folder before
// the scan reaches it works for every user, root included.
TEST(ScanDir, AFolderThatCannotBeOpenedFailsTheScan) {
    TempDir dir;
    const fs::path root = dir.path();
    touch(root / "a.wav");
    touch(root / "x" / "x.wav");
    touch(root / "y" / "y.wav");

    TestHost host;
    // Pump 2 comes after the first subfolder was opened; the other one is still waiting.
    host.on_pump = [&](int n) {
        if (n != 2) return;
        std::error_code ignored;
        fs::remove_all(root / "x", ignored);
        fs::remove_all(root / "y", ignored);
    };
    ScanResult result;
    scan(root, host, result);
    ASSERT_NE(result.error, nullptr);
    EXPECT_EQ(result.error->domain, G_FILE_ERROR);
    EXPECT_NE(std::string(result.error->message).find("No such file or directory"),
              std::string::npos)
        << result.error->message;
    EXPECT_TRUE(result.paths.empty());
}

// Run as nobody when the suite is root, who could list any folder.
TEST(ScanDir, AnUnreadableSubfolderFailsTheScan) {
    TempDir dir;
    const fs::path root = dir.path();
    touch(root / "a.wav");
    touch(root / "locked" / "b.wav");
    give_to_nobody(root);
    chmod((root / "locked").c_str(), 0);

    std::string message = run_unprivileged([&] {
        TestHost host;
        ScanResult result;
        scan(root, host, result);
        if (result.error == nullptr)
            return std::string("(no error, ") + std::to_string(result.paths.size()) + " paths)";
        return std::string(result.error->message);
    });
    EXPECT_NE(message.find("Permission denied"), std::string::npos) << message;
}

// The headless tool's way: an unreadable subfolder is noted and the rest is scanned; the
// scanned folder itself still has to open.
TEST(ScanDir, SkippingUnreadableSubfoldersKeepsTheRest) {
    TempDir dir;
    const fs::path root = dir.path();
    touch(root / "a.wav");
    touch(root / "locked" / "b.wav");
    touch(root / "open" / "c.wav");
    touch(root / "open" / "D.WAV");
    touch(root / "e.Wav");
    touch(root / "f.wave");
    give_to_nobody(root);
    chmod((root / "locked").c_str(), 0);

    std::string got = run_unprivileged([&] {
        TestHost host;
        ScanResult result;
        ScanNotes notes;
        notes.skip_unreadable = true;
        GPtrArray* files = scan_dir(root.c_str(), &host.control, &result.error, &notes);
        if (files == nullptr) return std::string("error: ") + result.error->message;
        std::vector<std::string> paths;
        for (guint i = 0; i < files->len; ++i)
            paths.emplace_back(static_cast<const char*>(g_ptr_array_index(files, i)));
        g_ptr_array_unref(files);
        std::sort(paths.begin(), paths.end());
        std::string text;
        for (const auto& p : relative(paths, root)) text += p + "\n";
        for (const auto& skipped : notes.skipped)
            text += "skipped " + fs::path(skipped.path).lexically_relative(root).string() + ": " +
                    skipped.message + "\n";
        return text + "other case " + std::to_string(notes.n_other_case) + "\n";
    });
    std::string message =
        "Error opening directory \u201c" + (root / "locked").string() + "\u201d: Permission denied";
    EXPECT_EQ(got, "a.wav\nopen/c.wav\nskipped locked: " + message + "\nother case 2\n");

    // The scanned folder itself is never skipped.
    TestHost host;
    ScanResult result;
    ScanNotes notes;
    notes.skip_unreadable = true;
    GPtrArray* files = scan_dir((root / "missing").c_str(), &host.control, &result.error, &notes);
    EXPECT_EQ(files, nullptr);
    ASSERT_NE(result.error, nullptr);
    EXPECT_EQ(result.error->domain, G_FILE_ERROR);
    EXPECT_TRUE(notes.skipped.empty());
}

TEST(ScanDir, StopRequestEndsTheScanWithInterrupted) {
    TempDir dir;
    touch(dir.path() / "a.wav");
    TestHost host;
    host.stop = true;
    ScanResult result;
    scan(dir.path(), host, result);
    ASSERT_NE(result.error, nullptr);
    EXPECT_TRUE(g_error_matches(result.error, APP_ERROR, GAPP_ERROR_FAILED));
    EXPECT_STREQ(result.error->message, "Interrupted");
}

TEST(ScanDir, MissingRootFails) {
    TempDir dir;
    TestHost host;
    ScanResult result;
    scan(dir.path() / "missing", host, result);
    ASSERT_NE(result.error, nullptr);
    EXPECT_EQ(result.error->domain, G_FILE_ERROR);
}

// The walk keeps its own stack, so a deep tree is fine.
TEST(ScanDir, DeepTreeIsWalkedCompletely) {
    TempDir dir;
    fs::path path = dir.path();
    for (int i = 0; i < 200; ++i) path /= "d";
    touch(path / "deep.wav");
    TestHost host;
    ScanResult result;
    scan(dir.path(), host, result);
    ASSERT_EQ(result.error, nullptr);
    ASSERT_EQ(result.paths.size(), 1u);
    EXPECT_EQ(fs::path(result.paths[0]), path / "deep.wav");
}
