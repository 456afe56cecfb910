// Files, folders, the recording walker, copies, the single-instance lock and the date bridges.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kirva::test::TempDir;

// Takes ownership of a malloc'd result and frees it. A null pointer becomes the text "(null)",
// which is how AppRoot's cases spell an expected null.
std::string take(char* s) {
    std::string text = s ? s : "(null)";
    std::free(s);
    return text;
}

// ASSERT_TRUE in a void helper ends only this helper, not the calling test. trunc makes a shorter
// write fully replace a longer old file.
void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << path;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Content that differs at every position of a block, so a lost or repeated block shows.
std::string pattern_of(size_t size) {
    std::string text(size, '\0');
    // Byte i is 7i + i/251 modulo 256. The i/251 term breaks the 256-byte period, so byte 256 is 1
    // while byte 0 is 0.
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return text;
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Keeps the permission, setuid, setgid and sticky bits. A failed stat is reported and yields
    // 0.
    return st.st_mode & 07777;
}

// A child process that lives until the object goes; then it is killed and reaped.
class LiveChild {
public:
    LiveChild() {
        // If fork fails, pid_ is negative and the destructor does nothing. The child only pauses
        // until it is killed.
        pid_ = ::fork();
        if (pid_ == 0) {
            for (;;) ::pause();
        }
    }
    ~LiveChild() {
        // SIGKILL cannot be caught, and waitpid reaps the child so that no zombie is left.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    LiveChild(const LiveChild&) = delete;
    LiveChild& operator=(const LiveChild&) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
};

// The id of a process that has ended and been reaped.
pid_t dead_pid() {
    // Reaped before returning, so the id names no process unless the system reuses it.
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// --- ceil2 ---

TEST(Ceil2, PowersOfTwo) {
    // Zero and negatives give 1, powers of two stay as they are, and other values rise to the next
    // power. Values above 2^30 that are not powers, and LONG_MAX, are expected back unchanged.
    const struct {
        long x, expected;
    } cases[] = {
        {-5, 1},
        {0, 1},
        {1, 1},
        {2, 2},
        {3, 4},
        {5, 8},
        {1024, 1024},
        {1025, 2048},
        {1L << 30, 1L << 30},
        {(1L << 30) - 1, 1L << 30},
        {1073741825, 1073741825},
        {LONG_MAX, LONG_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(ceil2(c.x), c.expected) << c.x;
}

// --- existence and folders ---

TEST(Folders, ExistenceTests) {
    // A folder counts as an existing file. A path that continues below a regular file counts as
    // neither a file nor a folder.
    TempDir dir;
    std::string file = dir.file("f.txt");
    write_file(file, "x");
    const struct {
        std::string path;
        int file, folder;
    } cases[] = {
        {dir.path().string(), 1, 1},
        {file, 1, 0},
        {dir.file("missing"), 0, 0},
        {file + "/below", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(file_exists(c.path.c_str()), c.file);
        EXPECT_EQ(dir_exists(c.path.c_str()), c.folder);
    }
}

TEST(Folders, CreateMakesExactlyOneFolder) {
    TempDir dir;
    std::string one = dir.file("one");
    ASSERT_EQ(dir_create(one.c_str(), 0700), 0);
    EXPECT_EQ(dir_exists(one.c_str()), 1);
    EXPECT_EQ(mode_of(one), 0700u);
    errno = 0;
    // dir_create makes a single level. An existing folder gives -1 with EEXIST, and a missing
    // parent gives -1 with ENOENT.
    EXPECT_EQ(dir_create(one.c_str(), 0700), -1);
    EXPECT_EQ(errno, EEXIST);
    errno = 0;
    EXPECT_EQ(dir_create(dir.file("a/b").c_str(), 0700), -1);
    EXPECT_EQ(errno, ENOENT);
}

// Every entry below root, as paths relative to it.
std::set<std::string> tree_of(const fs::path& root) {
    // Lists folders and files alike, so a stray folder left by a failing case shows.
    std::set<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        entries.insert(fs::relative(entry.path(), root).string());
    return entries;
}

TEST(Folders, CreateWithParents) {
    // Each case runs in a fresh folder. Failing cases expect the tree to hold only the files they
    // started with.
    const struct {
        const char* what;
        std::vector<std::string> existing_files;
        std::string path;  // relative to the test folder
        int rc;
        int error;
        std::set<std::string> tree;  // everything in the test folder afterwards
    } cases[] = {
        {"three new levels", {}, "a/b/c", 0, 0, {"a", "a/b", "a/b/c"}},
        {"doubled separators", {}, "a//b///c", 0, 0, {"a", "a/b", "a/b/c"}},
        {"trailing separators", {}, "a/b//", 0, 0, {"a", "a/b"}},
        {"partly existing", {"a/f"}, "a/b", 0, 0, {"a", "a/f", "a/b"}},
        {"first component a file", {"f"}, "f/x/y", -1, ENOTDIR, {"f"}},
        {"middle component a file", {"a/f"}, "a/f/x", -1, ENOTDIR, {"a", "a/f"}},
        {"last component a file", {"a/f"}, "a/f", -1, ENOTDIR, {"a", "a/f"}},
        // A backslash is part of a name here: one folder, no stray "d".
        {"backslash in a name", {}, "d\\e/g", 0, 0, {"d\\e", "d\\e/g"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        for (const std::string& file : c.existing_files) {
            // Parent folders come first, so that files below a folder can be written.
            fs::create_directories(fs::path(dir.file(file)).parent_path());
            write_file(dir.file(file), "content");
        }
        // Joined with a plain "/", so the doubled and trailing separators of a case reach
        // dir_create_with_parents unchanged.
        std::string path = dir.path().string() + "/" + c.path;
        errno = 0;
        EXPECT_EQ(dir_create_with_parents(path.c_str(), 0755), c.rc);
        if (c.rc != 0) {
            // errno is compared only when the case expects a failure.
            EXPECT_EQ(errno, c.error);
        }
        EXPECT_EQ(tree_of(dir.path()), c.tree);
    }
}

TEST(Folders, CreateWithParentsOfAnExistingFolderAndTheRoot) {
    TempDir dir;
    // A folder that already exists, the root, and a doubled root all count as success.
    EXPECT_EQ(dir_create_with_parents(dir.path().c_str(), 0755), 0);
    EXPECT_EQ(dir_create_with_parents("/", 0755), 0);
    EXPECT_EQ(dir_create_with_parents("//", 0755), 0);
}

TEST(FoldersDeathTest, CreateWithParentsNeedsAPath) {
    // dir_create_with_parents asserts on its path, and the death test matches the text of that
    // assertion.
    EXPECT_DEATH(dir_create_with_parents(nullptr, 0755), "path != NULL");
}

// Returns to the folder that was current when it was made.
class CwdGuard {
public:
    // A descriptor of the old folder lets the destructor return there with fchdir after the test
    // has changed folder.
    CwdGuard() : fd_(::open(".", O_RDONLY | O_DIRECTORY)) {}
    ~CwdGuard() {
        if (fd_ < 0) return;
        EXPECT_EQ(::fchdir(fd_), 0);
        ::close(fd_);
    }
    CwdGuard(const CwdGuard&) = delete;
    CwdGuard& operator=(const CwdGuard&) = delete;

private:
    int fd_;
};

TEST(Folders, CwdLongerThanTheFirstBuffer) {
    TempDir dir;
    // Resolved, because the system reports the working directory's path without symbolic links.
    fs::path deep = fs::canonical(dir.path());
    // Six components of 200 characters add more than 1200 characters, which pushes the path past
    // 1024.
    for (char c : std::string("abcdef")) deep /= std::string(200, c);
    fs::create_directories(deep);
    ASSERT_GT(deep.string().size(), 1024u);

    CwdGuard back;
    for (const fs::path& where : {fs::canonical(dir.path()), deep}) {
        SCOPED_TRACE(where.string().size());
        // Both the shallow path and the deep one are checked under one guard, which restores the
        // starting folder at the end.
        ASSERT_EQ(::chdir(where.c_str()), 0);
        EXPECT_EQ(take(dir_cwd()), where.string());
    }
}

// --- the walker ---

// What a walk must yield, from an independent model: the recordings of a folder in the
// order readdir lists them, then its subfolders, taken in reverse listing order.
void expected_walk(const std::string& folder, std::vector<std::string>& out) {
    std::vector<std::string> subfolders;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    ASSERT_NE(dir, nullptr) << folder;
    while (const dirent* entry = ::readdir(dir.get())) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string path = folder + "/" + name;
        // is_directory follows links. Folders are queued whatever their name, so "dir.wav" is
        // entered and not yielded. The suffix test is case-sensitive and needs the dot.
        if (fs::is_directory(path))
            subfolders.push_back(path);
        else if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".wav") == 0)
            out.push_back(path);
    }
    // Reverse listing order models a stack: the last subfolder listed is walked first.
    for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) expected_walk(*it, out);
}

struct WalkResult {
    std::vector<std::string> paths;
    int end_errno = -1;
};

WalkResult walk(const std::string& root) {
    WalkResult result;
    DirWalk walker;
    // When the open fails, errno holds the reason and paths stays empty.
    if (dir_walk_open(&walker, root.c_str()) != 0) {
        result.end_errno = errno;
        return result;
    }
    while (const char* path = dir_walk_read(&walker)) result.paths.emplace_back(path);
    // Read before dir_walk_close, which could change errno. A value of 0 after the last path means
    // the walk ended cleanly.
    result.end_errno = errno;
    dir_walk_close(&walker);
    return result;
}

void make_tree(const fs::path& root, const std::vector<std::string>& entries) {
    for (const std::string& entry : entries) {
        fs::path path = root / entry;
        // A trailing "/" marks a folder. Every other entry becomes a file with placeholder
        // content, so the expected yields here depend on names alone.
        if (entry.back() == '/') {
            fs::create_directories(path);
        } else {
            fs::create_directories(path.parent_path());
            write_file(path.string(), "RIFF");
        }
    }
}

TEST(Walker, DepthFirstWithSiblingFoldersInReverseListingOrder) {
    TempDir dir;
    std::string root = dir.file("rec");
    // Mixes an upper-case suffix, a doubled suffix, an empty folder, a folder named like a
    // recording, and nested folders.
    make_tree(root, {"a.wav", "b.txt", "C.WAV", "c.wav", "s1/x.wav", "s1/deep/y.wav",
                     "s1/deep/y.wav.txt", "s1/z.wav", "s2/q.wav", "s3/", "s4/dir.wav/in.wav",
                     "s5/t.wav", "s5/u.wav", "s5/s6/v.wav"});
    std::vector<std::string> expected;
    expected_walk(root, expected);
    std::set<std::string> all;
    for (const char* p : {"a.wav", "c.wav", "s1/x.wav", "s1/deep/y.wav", "s1/z.wav", "s2/q.wav",
                          "s4/dir.wav/in.wav", "s5/t.wav", "s5/u.wav", "s5/s6/v.wav"})
        all.insert(root + "/" + p);
    // Checks the model itself before the walker is judged against it.
    ASSERT_EQ(std::set<std::string>(expected.begin(), expected.end()), all);

    WalkResult result = walk(root);
    EXPECT_EQ(result.paths, expected);
    EXPECT_EQ(result.end_errno, 0);

    // A starting folder given with a trailing separator gives the same paths.
    EXPECT_EQ(walk(root + "/").paths, expected);
}

TEST(Walker, NothingToYield) {
    TempDir dir;
    std::string root = dir.file("rec");
    // No name here ends exactly in ".wav": upper case, mixed case, a name without the dot, and an
    // empty folder.
    make_tree(root, {"LOUD.WAV", "report.txt", "empty/", "x.Wav", "wav"});
    WalkResult result = walk(root);
    EXPECT_TRUE(result.paths.empty());
    EXPECT_EQ(result.end_errno, 0);
}

// More folders waiting at once than the first block of stack slots holds.
TEST(Walker, ManySiblingFolders) {
    TempDir dir;
    std::string root = dir.file("rec");
    std::vector<std::string> entries;
    // Three hundred folders, each holding one recording, are waiting at once after the root is
    // listed.
    for (int i = 0; i < 300; ++i) entries.push_back("d" + std::to_string(i) + "/r.wav");
    make_tree(root, entries);
    std::vector<std::string> expected;
    expected_walk(root, expected);
    WalkResult result = walk(root);
    EXPECT_EQ(result.paths.size(), 300u);
    EXPECT_EQ(result.paths, expected);
    EXPECT_EQ(result.end_errno, 0);
}

TEST(Walker, Failures) {
    TempDir dir;
    write_file(dir.file("file"), "x");
    const struct {
        std::string path;
        int error;
    } cases[] = {{dir.file("missing"), ENOENT}, {dir.file("file"), ENOTDIR}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        DirWalk walker;
        errno = 0;
        // A missing root gives ENOENT and a regular file gives ENOTDIR, both from dir_walk_open.
        EXPECT_EQ(dir_walk_open(&walker, c.path.c_str()), -1);
        EXPECT_EQ(errno, c.error);
    }

    // An entry whose status cannot be read ends the walk with the failing step's errno.
    std::string root = dir.file("rec");
    make_tree(root, {"sub/"});
    // The link's target does not exist, so reading the link's status inside the subfolder fails
    // with ENOENT.
    ASSERT_EQ(::symlink("nowhere", (root + "/sub/dangling").c_str()), 0);
    WalkResult result = walk(root);
    EXPECT_TRUE(result.paths.empty());
    EXPECT_EQ(result.end_errno, ENOENT);

    // Closing a null walker is expected to do nothing.
    dir_walk_close(nullptr);
}

// --- copies ---

TEST(FileCopy, CopiesEveryByteAndThePermissions) {
    // Empty and one-byte files, sizes on each side of 32768 bytes, and one of several times that.
    const size_t sizes[] = {0, 1, 32767, 32768, 32769, 100000};
    TempDir dir;
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        std::string src = dir.file("src" + std::to_string(size));
        std::string dest = dir.file("dest" + std::to_string(size));
        write_file(src, pattern_of(size));
        // A mode other than the default, so the test can see that the copy's mode comes from the
        // source.
        ASSERT_EQ(::chmod(src.c_str(), 0640), 0);
        // FILE_COPY_EXCLUSIVE succeeds here because each destination is new.
        ASSERT_EQ(file_copy(src.c_str(), dest.c_str(), FILE_COPY_EXCLUSIVE), 0);
        EXPECT_EQ(read_file(dest), pattern_of(size));
        EXPECT_EQ(mode_of(dest), 0640u);
    }
}

TEST(FileCopy, ExistingDestination) {
    // Without FILE_COPY_EXCLUSIVE an existing destination is replaced. With it the copy fails with
    // EEXIST and the old content stays.
    const struct {
        unsigned int flags;
        int rc;
        int error;
        bool replaced;
    } cases[] = {
        {0, 0, 0, true},
        {FILE_COPY_KEEP_TIMES, 0, 0, true},
        {FILE_COPY_EXCLUSIVE, -1, EEXIST, false},
        {FILE_COPY_EXCLUSIVE | FILE_COPY_KEEP_TIMES, -1, EEXIST, false},
        {2 | 4 | 16, 0, 0, true},  // other bits have no effect
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        TempDir dir;
        std::string src = dir.file("src.wav");
        std::string dest = dir.file("dest.wav");
        write_file(src, "short");
        // Longer than the source, so a replacement must also cut the old tail.
        write_file(dest, "the longer old destination");
        errno = 0;
        EXPECT_EQ(file_copy(src.c_str(), dest.c_str(), c.flags), c.rc);
        if (c.rc != 0) {
            EXPECT_EQ(errno, c.error);
        }
        EXPECT_EQ(read_file(dest), c.replaced ? "short" : "the longer old destination");
    }
}

TEST(FileCopy, KeepsTimesOnlyWhenAsked) {
    TempDir dir;
    std::string src = dir.file("src.wav");
    write_file(src, pattern_of(5000));
    // Old times with nonzero nanoseconds, so a kept time can be told from a fresh one down to the
    // nanosecond.
    const struct timespec old_times[2] = {{1000000000, 123456789}, {1100000000, 987654321}};

    for (unsigned int flags : {0u, unsigned{FILE_COPY_KEEP_TIMES}}) {
        SCOPED_TRACE(flags);
        // Each copy reads the source and so may move its access time.
        ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), old_times, 0), 0);
        std::string dest = dir.file("dest" + std::to_string(flags));
        ASSERT_EQ(file_copy(src.c_str(), dest.c_str(), flags), 0);
        struct stat st {};
        ASSERT_EQ(::stat(dest.c_str(), &st), 0);
        // In this loop only FILE_COPY_KEEP_TIMES is nonzero, so kept follows the flag.
        bool kept = flags != 0;
        // Without the flag the modification time must differ from the source's old one. The access
        // time is checked only when the times are kept.
        EXPECT_EQ(st.st_mtim.tv_sec == old_times[1].tv_sec, kept);
        if (kept) {
            EXPECT_EQ(st.st_mtim.tv_nsec, old_times[1].tv_nsec);
            EXPECT_EQ(st.st_atim.tv_sec, old_times[0].tv_sec);
            EXPECT_EQ(st.st_atim.tv_nsec, old_times[0].tv_nsec);
        }
    }
}

TEST(FileCopy, FailuresKeepTheFailingStepsErrno) {
    TempDir dir;
    std::string src = dir.file("src.wav");
    write_file(src, "data");
    fs::create_directory(dir.file("folder"));
    // Each case names the errno of the failing step. A destination that is a folder exists both
    // before and after the copy.
    const struct {
        const char* what;
        std::string src, dest;
        int error;
        bool dest_exists;
    } cases[] = {
        {"missing source", dir.file("none.wav"), dir.file("d1"), ENOENT, false},
        {"destination in a missing folder", src, dir.file("no/d2"), ENOENT, false},
        {"destination is a folder", src, dir.file("folder"), EISDIR, true},
        // The source is opened and its empty copy made before the read fails.
        {"source is a folder", dir.file("folder"), dir.file("d3"), EISDIR, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        EXPECT_EQ(file_copy(c.src.c_str(), c.dest.c_str(), 0), -1);
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(file_exists(c.dest.c_str()), c.dest_exists ? 1 : 0);
    }
}

TEST(FileCopy, OntoItselfKeepsTheData) {
    TempDir dir;
    std::string src = dir.file("src.wav");
    write_file(src, "precious");
    std::string alias = dir.file("alias.wav");
    // The link gives the same file a second name. Both names must be refused with EINVAL and leave
    // the source's content intact.
    ASSERT_EQ(::symlink(src.c_str(), alias.c_str()), 0);
    for (const std::string& dest : {src, alias}) {
        SCOPED_TRACE(dest);
        errno = 0;
        EXPECT_EQ(file_copy(src.c_str(), dest.c_str(), 0), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(read_file(src), "precious");
    }
}

// file_copy_attrs copies the mode and times but not the content, so dest keeps "b".
TEST(FileCopy, Attributes) {
    TempDir dir;
    std::string src = dir.file("src.wav");
    std::string dest = dir.file("dest.wav");
    write_file(src, "a");
    write_file(dest, "b");
    ASSERT_EQ(::chmod(src.c_str(), 0604), 0);
    ASSERT_EQ(::chmod(dest.c_str(), 0600), 0);
    // Distinct nanosecond values, though only the modification time's nanoseconds are checked
    // below.
    const struct timespec times[2] = {{1200000000, 5}, {1300000000, 7}};
    ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);

    ASSERT_EQ(file_copy_attrs(src.c_str(), dest.c_str()), 0);
    struct stat st {};
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(st.st_mtim.tv_sec, times[1].tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, times[1].tv_nsec);
    EXPECT_EQ(st.st_atim.tv_sec, times[0].tv_sec);
    EXPECT_EQ(read_file(dest), "b");

    // A missing source and a missing destination each fail with ENOENT.
    for (const auto& [from, to] :
         {std::pair{dir.file("none"), dest}, std::pair{src, dir.file("none")}}) {
        SCOPED_TRACE(from + " -> " + to);
        errno = 0;
        EXPECT_EQ(file_copy_attrs(from.c_str(), to.c_str()), -1);
        EXPECT_EQ(errno, ENOENT);
    }
}

// --- the lock ---

std::string own_pid_text() { return std::to_string(::getpid()); }

TEST(AppLock, TakesAFreeOrStaleLock) {
    // Every case must give the lock. No file, unusable content, ids that are 0, negative or out of
    // range, an ended process, and this process's own id are all treated as free.
    const struct {
        const char* what;
        bool file_exists;
        std::string content;
    } cases[] = {
        {"no lock file", false, ""},
        {"empty lock file", true, ""},
        {"process id 0", true, "0"},
        {"not a number", true, "kirva"},
        {"beyond any process id", true, "99999999999"},
        {"negative", true, "-1"},
        {"a process that has ended", true, std::to_string(dead_pid())},
        {"this process", true, own_pid_text()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string path = dir.file("kirva.lock");
        if (c.file_exists) write_file(path, c.content);
        Error* error = nullptr;
        EXPECT_EQ(app_lock(path.c_str(), &error), 0);
        EXPECT_EQ(error, nullptr);
        // The lock file is rewritten to hold exactly this process's id in decimal, with nothing
        // after it.
        EXPECT_EQ(read_file(path), own_pid_text());
        if (error != nullptr) error_free(error);
    }
}

TEST(AppLock, RefusesWhileTheNamedProcessRuns) {
    LiveChild child;
    ASSERT_GT(child.pid(), 0);
    // A live id blocks the lock, also after leading white space, and the file is left untouched.
    // The test's parent is running while the test runs.
    const struct {
        const char* what;
        std::string content;
    } cases[] = {
        {"a child process", std::to_string(child.pid())},
        {"with leading space", " " + std::to_string(child.pid())},
        {"the parent process", std::to_string(::getppid())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string path = dir.file("kirva.lock");
        write_file(path, c.content);
        Error* error = nullptr;
        EXPECT_EQ(app_lock(path.c_str(), &error), -1);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->code, KIRVA_ERROR_SYSTEM);
        EXPECT_STREQ(error->message, "Another instance of the application is already running");
        error_free(error);
        EXPECT_EQ(read_file(path), c.content);
        // A null error pointer is accepted and still gives -1.
        EXPECT_EQ(app_lock(path.c_str(), nullptr), -1);
    }
}

TEST(AppLock, UnopenableLockFile) {
    TempDir dir;
    // The folder does not exist, so the lock file cannot be opened, and the message names the
    // path.
    std::string path = dir.file("missing/kirva.lock");
    Error* error = nullptr;
    EXPECT_EQ(app_lock(path.c_str(), &error), -1);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, KIRVA_ERROR_SYSTEM);
    EXPECT_EQ(std::string(error->message), "Failed to open lock file '" + path + "'");
    error_free(error);
}

// The message of app_lock for a lock file that this process can read but not write (another
// user's), taken as a user other than root, who could write it anyway.
std::string lock_message_without_write_access(const std::string& path) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "(no pipe)";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        // Root could write the read-only file anyway, so a child running as root switches to group
        // and user 65534 first. setgid comes before setuid because after setuid the process may no
        // longer change its group.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(1);
        Error* error = nullptr;
        std::string text = app_lock(path.c_str(), &error) == 0 ? "(locked)"
                           : error != nullptr                  ? error->message
                                                               : "(no error)";
        // The result goes to the parent through the pipe. _exit skips the exit handlers and static
        // destructors in the child.
        ssize_t ignored = ::write(pipe_fds[1], text.data(), text.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string text;
    char buffer[256];
    ssize_t n;
    // Reads to end of file, which comes when the child exits and its write end closes.
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The child's exit status is not checked. A failed switch shows as empty text.
    return text;
}

TEST(AppLock, LockFileWithoutWriteAccess) {
    LiveChild child;
    ASSERT_GT(child.pid(), 0);
    const struct {
        const char* what;
        std::string content;
        bool running;
    } cases[] = {
        {"names a running process", std::to_string(child.pid()), true},
        {"names a process that has ended", std::to_string(dead_pid()), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // Mode 0755 lets the other user enter the folder and read the lock file.
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
        std::string path = dir.file("kirva.lock");
        write_file(path, c.content);
        // Read-only for everyone, so the other user can read the id but not rewrite it.
        ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
        // A running owner is expected to give the refusal, even though the file is not writable.
        // An ended owner is expected to give the open failure.
        EXPECT_EQ(lock_message_without_write_access(path),
                  c.running ? std::string("Another instance of the application is already running")
                            : "Failed to open lock file '" + path + "'");
        EXPECT_EQ(read_file(path), c.content);
    }
}

TEST(AppLock, UnlockRemovesTheFile) {
    TempDir dir;
    std::string path = dir.file("kirva.lock");
    // Unlock takes the file away, and a second unlock of the missing file reports nothing. The
    // lock can then be taken again.
    ASSERT_EQ(app_lock(path.c_str(), nullptr), 0);
    app_unlock(path.c_str());
    EXPECT_EQ(file_exists(path.c_str()), 0);
    app_unlock(path.c_str());  // nothing to remove: no report
    EXPECT_EQ(app_lock(path.c_str(), nullptr), 0);
}

// Instances that start together: each child takes the lock once everyone is ready and then
// stays alive until all have tried, so exactly one of them may hold it.
TEST(AppLock, OneWinnerAmongSimultaneousStarts) {
    constexpr int racers = 8;
    for (bool stale : {false, true}) {
        SCOPED_TRACE(stale ? "stale lock file" : "no lock file");
        TempDir dir;
        std::string path = dir.file("kirva.lock");
        if (stale) write_file(path, std::to_string(dead_pid()));

        // start releases every child at once when all of its write ends close. results collects
        // one letter per child. hold keeps every child alive, so the winner's id still names a
        // running process while the others try.
        int start[2], results[2], hold[2];
        ASSERT_EQ(::pipe(start), 0);
        ASSERT_EQ(::pipe(results), 0);
        ASSERT_EQ(::pipe(hold), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < racers; ++i) {
            pid_t pid = ::fork();
            if (pid == 0) {
                ::close(start[1]);
                ::close(hold[1]);
                char c;
                (void)!::read(start[0], &c, 1);  // end of file: go
                // W for the winner, L for a refusal.
                char result = app_lock(path.c_str(), nullptr) == 0 ? 'W' : 'L';
                (void)!::write(results[1], &result, 1);
                (void)!::read(hold[0], &c, 1);
                ::_exit(0);
            }
            children.push_back(pid);
        }
        ::close(start[0]);
        ::close(start[1]);
        ::close(results[1]);
        // The parent's write end of results is closed just above, so the read loop ends at end of
        // file if children die early. Otherwise it stops after one letter per racer.
        std::string outcome;
        char c;
        while (outcome.size() < racers && ::read(results[0], &c, 1) == 1) outcome += c;
        // Read while every child still lives, so the file must name one of them.
        std::string content = read_file(path);
        ::close(hold[1]);
        for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
        ::close(results[0]);
        ::close(hold[0]);

        ASSERT_EQ(outcome.size(), size_t{racers});
        // Exactly one winner is required both with no lock file and with a file naming an ended
        // process.
        EXPECT_EQ(std::count(outcome.begin(), outcome.end(), 'W'), 1) << outcome;
        bool names_a_racer = std::any_of(children.begin(), children.end(),
                                         [&](pid_t pid) { return content == std::to_string(pid); });
        EXPECT_TRUE(names_a_racer) << content;
    }
}

// An instance in the middle of taking a stale lock (here: the test, holding the lock file's
// flock) makes a second instance wait; the second then finds the first one's id and gives up,
// also when the first replaced the file meanwhile.  Without that wait the second would read
// the stale id and take the lock too.
TEST(AppLock, SecondInstanceWaitsForATakeoverInProgress) {
    for (bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "file replaced" : "file rewritten");
        TempDir dir;
        std::string path = dir.file("kirva.lock");
        write_file(path, std::to_string(dead_pid()));
        // The test plays an instance in the middle of a takeover: it holds an exclusive flock on a
        // file that names an ended process.
        int fd = ::open(path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX), 0);

        pid_t second = ::fork();
        if (second == 0) {
            ::close(fd);  // the copy shares the test's flock; the test alone may release it
            ::_exit(app_lock(path.c_str(), nullptr) == 0 ? 0 : 1);
        }
        // Give the second instance time to reach the lock file; the outcome must not
        // depend on whether it did.
        ::usleep(100000);
        // Either a new file is written under the same name, or the old file is truncated and
        // rewritten. Both ways the file names the test's own process, which is alive.
        if (replace) {
            ASSERT_EQ(::unlink(path.c_str()), 0);
            write_file(path, own_pid_text());
        } else {
            ASSERT_EQ(::ftruncate(fd, 0), 0);
            std::string text = own_pid_text();
            ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), ssize_t(text.size()));
        }
        ::close(fd);

        // Closing fd above released the flock. The second instance must then find the test's live
        // id and exit with 1.
        int status = 0;
        ASSERT_EQ(::waitpid(second, &status, 0), second);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        // The second instance left the file as the test wrote it.
        EXPECT_EQ(read_file(path), own_pid_text());
    }
}

// --- installation root ---

TEST(AppRoot, ParentOfTheProgramsFolder) {
    // /proc/self/exe names the running test program. app_root is expected to be the parent of that
    // program's folder.
    fs::path program = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(take(app_root()), program.parent_path().parent_path().string());

    // app_root_of takes the folder above the program's folder. "/bin/x" gives "/" and "a/bin/x"
    // gives "a". A path with no such folder, or one that uses only backslashes, gives null.
    const struct {
        const char* path;
        const char* root;
    } cases[] = {
        {"/opt/kirva/bin/kirva-reader", "/opt/kirva"},
        {"/bin/kirva-reader", "/"},
        {"/kirva-reader", nullptr},
        {"kirva-reader", nullptr},
        {"bin/kirva-reader", nullptr},
        {"a/bin/kirva-reader", "a"},
        {"C:\\kirva\\bin\\kirva-reader.exe", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(take(app_root_of(c.path)), c.root ? c.root : "(null)");
    }
}

// --- date bridges ---

TEST(DateBridges, FormatDateTime) {
    // Years from 1905 to 2037 format as "YYYY-MM-DDThh:mm".
    const struct {
        int year, month, day, hour, minute;
        const char* text;
    } cases[] = {
        {2012, 1, 1, 0, 0, "2012-01-01T00:00"},
        {2037, 12, 31, 23, 59, "2037-12-31T23:59"},
        {1905, 6, 7, 8, 9, "1905-06-07T08:09"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        DateTime dt{};
        ASSERT_EQ(date_time(&dt, c.year, c.month, c.day, c.hour, c.minute, 0, 0), 0);
        // Eighteen bytes filled with '#'. The 16 characters and the terminator use 17 of them, so
        // byte 17 must keep its '#'.
        char text[18];
        std::memset(text, '#', sizeof text);
        // format_date_time returns the buffer it was given.
        EXPECT_EQ(format_date_time(&dt, text), text);
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(text[17], '#');  // nothing beyond the 17 bytes
    }
}

TEST(DateBridges, DateTimeFromFileName) {
    // Well-formed names with an impossible date fail without a message: month 13, 29 February
    // 2013, hour 24, year 2038. Names that break the pattern fail with a message: a wrong or
    // lower-case prefix, a folder in front, a seven-character beacon or antenna field (six are
    // accepted), a missing field, a missing ".wav", or an empty name. Anything after ".wav" is
    // accepted.
    const struct {
        const char* name;
        const char* expected;  // "YYYY-MM-DDThh:mm", or nullptr for -1
        bool message;          // an invalid-filename message with the failure
    } cases[] = {
        {"RAD_ABC_20120131_2359_LOC_ANT.wav", "2012-01-31T23:59", false},
        {"RAD_BCN123_20120229_0000_ABC123_ANT123.wav", "2012-02-29T00:00", false},
        {"RAD_ABC_20120131_2359_LOC_ANT.wav.txt", "2012-01-31T23:59", false},
        {"RAD_ABC_20121301_1200_LOC_ANT.wav", nullptr, false},
        {"RAD_ABC_20130229_1200_LOC_ANT.wav", nullptr, false},
        {"RAD_ABC_20120101_2400_LOC_ANT.wav", nullptr, false},
        {"RAD_ABC_20380101_0000_LOC_ANT.wav", nullptr, false},
        {"XRAD_ABC_20120131_2359_LOC_ANT.wav", nullptr, true},
        {"rad_ABC_20120131_2359_LOC_ANT.wav", nullptr, true},
        {"/data/RAD_ABC_20120131_2359_LOC_ANT.wav", nullptr, true},
        {"RAD_BEACON7_20120131_2359_LOC_ANT.wav", nullptr, true},
        {"RAD_ABC_20120131_2359_LOC_ANTENNA.wav", nullptr, true},
        {"RAD_ABC_20120131_2359_LOC.wav", nullptr, true},
        {"RAD_ABC_20120131_2359_LOC_ANT.txt", nullptr, true},
        {"RAD_ABC_20120131_2359_LOC_ANT", nullptr, true},
        {"", nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 4242 in the first member is a sentinel that a failure must leave in place.
        DateTime dt{4242};
        Error* error = nullptr;
        int rc = date_time_file(&dt, c.name, &error);
        if (c.expected != nullptr) {
            EXPECT_EQ(rc, 0);
            // Seventeen bytes hold the 16-character text and its terminator.
            char text[17];
            EXPECT_STREQ(format_date_time(&dt, text), c.expected);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(dt.t, 4242);
        }
        EXPECT_EQ(error != nullptr, c.message);
        if (error != nullptr) {
            EXPECT_EQ(error->code, KIRVA_ERROR_SYSTEM);
            EXPECT_EQ(std::string(error->message),
                      std::string("'") + c.name + "' is not a valid KIRVA filename");
            error_free(error);
        }
    }
    DateTime dt{};
    // A null error pointer is accepted for a malformed name.
    EXPECT_EQ(date_time_file(&dt, "nothing", nullptr), -1);
}

}  // namespace
