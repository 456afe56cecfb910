// Path functions with both separators, drive prefixes and UNC shares.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "os.h"

namespace {

// Copies a heap result into a string and frees it; a null result turns into "(null)", so it fails
// the comparison instead of crashing it.
std::string take(char* s) {
    std::string text = s ? s : "(null)";
    std::free(s);
    return text;
}

// A drive prefix stays on the dirname ("C:" gives "C:."), a path that is only a root has "\" as
// its basename, and a UNC "//server/share" counts as a root, so its dirname gains a trailing
// separator.
TEST(Paths, BasenameAndDirnameTable) {
    struct Case {
        const char* path;
        const char* basename;
        const char* dirname;
    } cases[] = {
        {"", ".", "."},
        {"file.wav", "file.wav", "."},
        {"C:/data/file.wav", "file.wav", "C:/data"},
        {"dir/sub/", "sub", "dir/sub"},
        {"C:", "\\", "C:."},
        {"C:/", "\\", "C:/"},
        {"C:/foo", "foo", "C:/"},
        {"C:file.wav", "file.wav", "C:."},
        {"/", "\\", "/"},
        {"a//b", "b", "a"},
        {"//server", "server", "/"},
        {"//server/share", "share", "//server/share\\"},
        {"//server/share/dir", "dir", "//server/share/"},
        {"//server/share/dir/file", "file", "//server/share/dir"},
        {"C:\\rec\\x.wav", "x.wav", "C:\\rec"},
        {"\\\\?\\C:", "\\", "\\\\?\\C:\\"},
        {"//.", "\\", "/"},
    };
    for (const Case& c : cases) {
        // Names the failing path in the messages of both checks of this iteration.
        SCOPED_TRACE(c.path);
        EXPECT_EQ(take(os_basename(c.path)), c.basename);
        EXPECT_EQ(take(os_dirname(c.path)), c.dirname);
    }
}

TEST(Paths, BuildPath) {
    // Parts are joined with a backslash, separators already present are kept rather than merged,
    // empty parts are skipped, and when every part is empty or there are none the result is null.
    EXPECT_EQ(take(os_build_path("C:", "data", "file.wav", nullptr)), "C:\\data\\file.wav");
    EXPECT_EQ(take(os_build_path("a/", "/b", nullptr)), "a//b");
    EXPECT_EQ(take(os_build_path("", "x", "", "y", nullptr)), "x\\y");
    EXPECT_EQ(os_build_path("", "", nullptr), nullptr);
    EXPECT_EQ(os_build_path(nullptr, nullptr), nullptr);
}

TEST(Paths, Filename) {
    const char* path = "C:\\rec/dir\\name.wav";
    EXPECT_STREQ(os_filename(path), "name.wav");
    const char* trailing = "dir/";
    // A trailing separator yields a pointer to the input's terminator, that is, an empty name
    // inside the caller's string and not a copy.
    EXPECT_EQ(os_filename(trailing), trailing + 4);
    EXPECT_STREQ(os_filename("plain"), "plain");
}

TEST(Paths, Absolute) {
    EXPECT_TRUE(os_is_path_absolute("/x"));
    EXPECT_TRUE(os_is_path_absolute("\\x"));
    EXPECT_TRUE(os_is_path_absolute("C:/x"));
    // A drive without a separator after it is relative; a leading separator of either kind, or a
    // drive followed by one, makes the path absolute.
    EXPECT_FALSE(os_is_path_absolute("C:data"));
    EXPECT_FALSE(os_is_path_absolute("data/x"));
    EXPECT_FALSE(os_is_path_absolute(""));
    // The limit is 4096 whatever the path.
    EXPECT_EQ(os_name_max("anything"), 4096u);
}

}  // namespace
