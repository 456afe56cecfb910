// The metadata report: every kind of recording, line by line, and what a failure leaves.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "batch/app_error.h"
#include "batch/report.h"
#include "temp_dir.h"
#include "unprivileged.h"
#include "tools/samples.h"

namespace fs = std::filesystem;
using kirva::test::give_to_nobody;
using kirva::test::run_in_child;
using kirva::test::run_unprivileged;
using kirva::test::TempDir;

namespace {

// The last field is in microseconds: 250000 is printed as ".250000" in the start line.
const KirvaTime kStart = kirva_mktime(2012, 1, 1, 0, 0, 0, 250000);

// Reads the whole file unchanged, which also makes it usable for patch_pps_count's binary rewrite.
std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// getline removes '\n' but not '\r', so CRLF text keeps a trailing '\r' on each line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A set makes the comparison independent of directory order. Any stray temporary file shows up as
// an extra name.
std::set<std::string> folder_entries(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

// Runs process_file and returns its error message, empty on success.
std::string process(const fs::path& path, int verbose) {
    // Checks the error contract on both paths: a failure must come with an APP_ERROR /
    // GAPP_ERROR_FAILED error and a non-empty message, and a success must leave error null.
    GError* error = nullptr;
    gboolean ok = process_file(path.c_str(), verbose, &error);
    std::string message;
    if (!ok) {
        EXPECT_NE(error, nullptr);
        // A failure with no error returns a text no expected message equals, so the caller's check
        // also fails.
        if (error == nullptr) return "(no error)";
        EXPECT_TRUE(g_error_matches(error, APP_ERROR, GAPP_ERROR_FAILED));
        message = error->message;
        g_error_free(error);
        EXPECT_FALSE(message.empty());
    } else {
        EXPECT_EQ(error, nullptr);
    }
    return message;
}

void expect_lines(const std::string& text, const std::vector<std::string>& expected) {
    std::vector<std::string> got = lines(text);
    // Iterates to the longer of the two lists. An extra or missing line shows as "(missing)" or
    // "(none)" with its 1-based line number.
    for (size_t i = 0; i < std::max(got.size(), expected.size()); ++i) {
        SCOPED_TRACE("line " + std::to_string(i + 1));
        EXPECT_EQ(i < got.size() ? got[i] : "(missing)",
                  i < expected.size() ? expected[i] : "(none)");
    }
}

// The verbose lines a version-3 station recording from samples::station_info produces.
const std::vector<std::string> kStationBlock = {
    "beacon_code = BEDOUR",
    "beacon_latitude = 50.097200",
    "beacon_longitude = 4.584700",
    "beacon_altitude = 231.000000",
    "beacon_frequency = 49970000.000000",
    "beacon_power = 150.000000",
    "beacon_polarisation = 3",
    "station_code = BEABCD",
    "antenna_id = 1",
    "antenna_latitude = 50.400000",
    "antenna_longitude = 4.600000",
    "antenna_altitude = 120.500000",
    "antenna_azimuth = 180.000000",
    "antenna_elevation = 30.000000",
    "lo_frequency = 49969000.000000",
};

// The block a recording without station info gets from its name: the beacon row, the
// location and antenna fields, and zero for the antenna position.
std::vector<std::string> name_block(int antenna_id) {
    // The antenna id comes from the name's SYS suffix: SYS002 gives 2, and SYS003 gives 3.
    return {
        "beacon_code = BEDOUR",
        "beacon_latitude = 50.097200",
        "beacon_longitude = 4.584700",
        "beacon_altitude = 231.000000",
        "beacon_frequency = 49970000.000000",
        "beacon_power = 150.000000",
        "beacon_polarisation = 3",
        "station_code = BEABCD",
        "antenna_id = " + std::to_string(antenna_id),
        "antenna_latitude = 0.000000",
        "antenna_longitude = 0.000000",
        "antenna_altitude = 0.000000",
        "antenna_azimuth = 0.000000",
        "antenna_elevation = 0.000000",
        "lo_frequency = 49969000.000000",
    };
}

// head is taken by value so it can be extended and returned without touching the caller's list.
std::vector<std::string> join(std::vector<std::string> head, const std::vector<std::string>& block,
                              const std::vector<std::string>& tail) {
    head.insert(head.end(), block.begin(), block.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Rewrites the mark count stored in the station-info chunk (offset 26 of its body).
void patch_pps_count(const fs::path& path, int64_t count) {
    std::string bytes = read_text(path);
    // The chunk is located by its id. The 8 bytes skipped before the body offset are the chunk's
    // id and size fields.
    size_t chunk = bytes.find("KIR1");
    ASSERT_NE(chunk, std::string::npos);
    // The whole int64 is copied in host byte order, and the file is rewritten in place with the
    // same length.
    std::memcpy(&bytes[chunk + 8 + 26], &count, sizeof count);
    std::ofstream(path, std::ios::binary) << bytes;
}

// Runs body in a forked child whose address space is limited to 1 GiB, where an allocation
// of gigabytes fails, and returns the text it returned.  Sanitizers reserve far more address
// space than that, so there the body runs unlimited.
std::string run_limited(const std::function<std::string()>& body) {
#if defined(__SANITIZE_ADDRESS__)
    return body();
#else
    return run_in_child([&]() -> std::string {
        // The soft and hard limits are both 1 GiB. If setrlimit fails, a distinct text is
        // returned, so the caller's expected message cannot match by accident.
        rlimit limit{1ull << 30, 1ull << 30};
        return setrlimit(RLIMIT_AS, &limit) == 0 ? body() : "(setrlimit failed)";
    });
#endif
}

}  // namespace

TEST(AppError, DomainIsAppErrorWithCodeOne) {
    EXPECT_STREQ(g_quark_to_string(app_error_quark()), "app_error");
    // The code is compared with the literal 1.
    EXPECT_EQ(GAPP_ERROR_FAILED, 1);
}

TEST(BuildOutPath, ReplacesTheExtensionOfTheFileNameOnly) {
    const struct {
        const char* path;
        const char* expected;
    } cases[] = {
        {"/data/rec.wav", "/data/rec.txt"},
        {"rec.wav", "rec.txt"},
        {"/data/a.b.wav", "/data/a.b.txt"},
        {"/data/noext", "/data/noext.txt"},
        // A "." in a folder name stays where it is: the report stays in its folder.
        {"/data/v1.2/rec", "/data/v1.2/rec.txt"},
        {"/data/v1.2/rec.wav", "/data/v1.2/rec.txt"},
        {"./rec", "./rec.txt"},
        {"", ".txt"},
    };
    // build_out_path returns a heap string owned by the caller, freed with free(). The empty path
    // gives ".txt".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        char* out = build_out_path(c.path);
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out, c.expected);
        free(out);
    }
}

class Report : public ::testing::Test {
protected:
    // With umask 022, a new file created as 0666 ends up 0644, which is what
    // StationVersion3MarksAsCalendarTimes checks.
    void SetUp() override { umask(022); }
    TempDir dir;
    fs::path station(const std::string& name, int version, const std::vector<KirvaPPS>& marks) {
        fs::path path = dir.path() / name;
        // Every station recording here uses 5512.5 Hz, 2 channels and 1654 frames. That is why
        // duration reads "00.300s": 1654 / 5512.5 = 0.30005 s.
        KirvaFileInfo info = samples::station_info(version, 5512.5, 2, kStart);
        EXPECT_EQ(samples::write_station(path, info, marks, 1654), "");
        return path;
    }
};

TEST_F(Report, StationVersion3MarksAsCalendarTimes) {
    // The marks start at kStart + 0.75 s, which is 00:00:01. Their frames 0, 5513 and 11025 are
    // one and two periods of 5512.5 Hz, the first rounded up.
    fs::path path = station("station.wav", 3, samples::pps_marks(3, 5512.5, kStart + 750000));
    const std::vector<std::string> head = {
        "format = KIRVA3", "sample_rate = 5512.500000",          "channels = 2",
        "frames = 1654",   "start = 2012-01-01T00:00:00.250000", "duration = 00.300s",
    };
    const std::vector<std::string> tail = {
        "pps = 3",
        "         0 2012-01-01T00:00:01",
        "      5513 2012-01-01T00:00:02",
        "     11025 2012-01-01T00:00:03",
    };
    // Both passes write the same report path, so the verbose pass also replaces the plain report.
    for (int verbose : {0, 1}) {
        SCOPED_TRACE(verbose ? "verbose" : "plain");
        ASSERT_EQ(process(path, verbose), "");
        expect_lines(read_text(dir.path() / "station.txt"),
                     join(head, verbose ? kStationBlock : std::vector<std::string>{}, tail));
    }
    // Nothing but the recording and its report is left in the folder.
    EXPECT_EQ(folder_entries(dir.path()), (std::set<std::string>{"station.wav", "station.txt"}));
    // The report is created as an ordinary new file would be.
    struct stat st {};
    ASSERT_EQ(stat((dir.path() / "station.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(Report, StationVersions1And2MarksAsSeconds) {
    // Versions 1 and 2 print a mark's time as seconds with three decimals. 1500000 gives 1.500,
    // 2999999 rounds to 3.000, and 123456789012 gives 123456.789.
    const std::vector<KirvaPPS> marks = {
        {0, 0}, {5513, 1500000}, {11025, 2999999}, {16538, 123456789012}};
    for (int version : {1, 2}) {
        SCOPED_TRACE(version);
        fs::path path = station("v.wav", version, marks);
        ASSERT_EQ(process(path, 0), "");
        expect_lines(read_text(dir.path() / "v.txt"),
                     {"format = KIRVA" + std::to_string(version), "sample_rate = 5512.500000",
                      "channels = 2", "frames = 1654", "start = 2012-01-01T00:00:00.250000",
                      "duration = 00.300s", "pps = 4", "         0     0.000",
                      "      5513     1.500", "     11025     3.000", "     16538 123456.789"});
    }
}

TEST_F(Report, StationWithoutMarks) {
    fs::path path = station("none.wav", 3, {});
    ASSERT_EQ(process(path, 0), "");
    std::string text = read_text(dir.path() / "none.txt");
    EXPECT_EQ(lines(text).size(), 7u);
    EXPECT_EQ(lines(text).back(), "pps = 0");
}

TEST_F(Report, PlainWavTakesItsMetadataFromTheName) {
    fs::path path = dir.path() / "RAD_BEDOUR_20120101_0005_BEABCD_SYS002.wav";
    // A plain WAV with no station chunk. Its start 00:05:00 comes from the 20120101_0005 in the
    // name, and its duration is 8000 frames / 8000 Hz = 01.000s.
    ASSERT_EQ(samples::write_plain_wav(path, 8000, 1, 8000), "");
    const std::vector<std::string> head = {
        "format = WAV",  "sample_rate = 8000.000000",          "channels = 1",
        "frames = 8000", "start = 2012-01-01T00:05:00.000000", "duration = 01.000s",
    };
    for (int verbose : {0, 1}) {
        SCOPED_TRACE(verbose);
        ASSERT_EQ(process(path, verbose), "");
        expect_lines(read_text(dir.path() / "RAD_BEDOUR_20120101_0005_BEABCD_SYS002.txt"),
                     join(head, verbose ? name_block(2) : std::vector<std::string>{}, {"pps = 0"}));
    }
}

TEST_F(Report, SpectrumLabRecording) {
    fs::path path = dir.path() / "RAD_BEDOUR_20120101_0010_BEABCD_SYS003.wav";
    SF_SL_INFO sl{};
    sl.sample_rate = 11025.0;
    // The expected start has ".500000", which the name's 0010 alone cannot give, so the start is
    // taken from this header time.
    sl.unix_date_time = 1325376600.5;
    ASSERT_EQ(samples::write_spectrum_lab(path, sl, 11025, 1, 11025), "");
    ASSERT_EQ(process(path, 1), "");
    expect_lines(
        read_text(dir.path() / "RAD_BEDOUR_20120101_0010_BEABCD_SYS003.txt"),
        join({"format = SL", "sample_rate = 11025.000000", "channels = 1", "frames = 11025",
              "start = 2012-01-01T00:10:00.500000", "duration = 01.000s"},
             name_block(3), {"pps = 0"}));
}

// A time the calendar conversion cannot handle shows a marker, never stale buffer bytes.
TEST_F(Report, UnconvertibleTimesShowInvalid) {
    // INT64_MAX is used for both the start and the first mark.
    KirvaFileInfo info = samples::station_info(3, 8000, 1, INT64_MAX);
    fs::path path = dir.path() / "far.wav";
    const std::vector<KirvaPPS> marks = {{0, INT64_MAX}, {8000, kStart}};
    ASSERT_EQ(samples::write_station(path, info, marks, 100), "");
    ASSERT_EQ(process(path, 0), "");
    std::vector<std::string> got = lines(read_text(dir.path() / "far.txt"));
    // There are 9 lines: 6 header lines, the pps count and 2 marks. Index 4 is the start line, and
    // 7 and 8 are the marks.
    ASSERT_EQ(got.size(), 9u);
    EXPECT_EQ(got[4], "start = invalid");
    EXPECT_EQ(got[7], "         0 invalid");
    // The mark at kStart prints as 00:00:00, so the .25 s fraction is dropped in mark times.
    EXPECT_EQ(got[8], "      8000 2012-01-01T00:00:00");
}

TEST_F(Report, AnOlderReportIsReplacedWhole) {
    fs::path path = station("s.wav", 3, {});
    // The older report is far longer than the new one. Any leftover 'x' would show the new report
    // was written over it without truncating.
    std::ofstream(dir.path() / "s.txt") << "format = KIRVA3\n" << std::string(5000, 'x') << "\n";
    ASSERT_EQ(process(path, 0), "");
    EXPECT_EQ(lines(read_text(dir.path() / "s.txt")).size(), 7u);
    EXPECT_EQ(read_text(dir.path() / "s.txt").find('x'), std::string::npos);
}

// Every failure leaves an older report as it was and no stray file behind.
TEST_F(Report, FailuresWriteNothing) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::function<void(const std::string&)> check;
    };
    const std::string old_report = "older report\n";
    // Each case builds rec.wav afresh; the loop removes both files before the next case.
    const std::vector<Case> cases = {
        {"open failure", [](const fs::path& p) { ASSERT_EQ(samples::write_garbage(p), ""); },
         // The message itself is checked in OpenFailureKeepsTheLibraryMessage.
         [](const std::string& message) { EXPECT_FALSE(message.empty()); }},
        {"PPS count mismatch",
         [this](const fs::path& p) {
             // The station has three marks, and the stored count is then patched to 5. The regex
             // accepts any signed number actually read.
             station(p.filename(), 3, samples::pps_marks(3, 5512.5, kStart));
             patch_pps_count(p, 5);
         },
         [](const std::string& message) {
             EXPECT_TRUE(std::regex_match(message, std::regex("Read -?[0-9]+ PPS, expected 5")))
                 << message;
         }},
        {"PPS count beyond 32 bits",
         [this](const fs::path& p) {
             station(p.filename(), 3, samples::pps_marks(3, 5512.5, kStart));
             // 1 << 32 is 4294967296, one past the largest 32-bit unsigned value. It is refused
             // with its own message rather than a count mismatch.
             patch_pps_count(p, int64_t{1} << 32);
         },
         [](const std::string& message) {
             EXPECT_EQ(message, "Invalid number of PPS: 4294967296");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path in_fixture = dir.path() / "rec.wav";
        c.make(in_fixture);
        std::ofstream(dir.path() / "rec.txt") << old_report;
        std::set<std::string> before = folder_entries(dir.path());
        // Runs verbose, so the failure cases go through the fuller report.
        c.check(process(in_fixture, 1));
        EXPECT_EQ(read_text(dir.path() / "rec.txt"), old_report);
        EXPECT_EQ(folder_entries(dir.path()), before);
        fs::remove(in_fixture);
        fs::remove(dir.path() / "rec.txt");
    }
}

TEST_F(Report, OpenFailureKeepsTheLibraryMessage) {
    fs::path path = dir.path() / "broken.wav";
    ASSERT_EQ(samples::write_garbage(path), "");
    KirvaError* error = nullptr;
    KirvaFileInfo info;
    // The library's own message for this garbage file is taken as the expected text.
    ASSERT_EQ(kirva_open_file(path.c_str(), KIRVA_FILE_READ, &info, &error), nullptr);
    ASSERT_NE(error, nullptr);
    std::string expected = error->message;
    kirva_free_error(error);
    EXPECT_EQ(process(path, 0), expected);
}

// The report's place is taken by a folder: the rename fails, the temporary file goes.
TEST_F(Report, ReportThatCannotBeWrittenLeavesNothing) {
    fs::path path = station("s.wav", 3, {});
    fs::create_directory(dir.path() / "s.txt");
    std::set<std::string> before = folder_entries(dir.path());
    // Processing fails with the EISDIR text and leaves the directory empty, and the folder_entries
    // check shows no temporary file was left behind.
    EXPECT_EQ(process(path, 0), g_strerror(EISDIR));
    EXPECT_EQ(folder_entries(dir.path()), before);
    EXPECT_TRUE(fs::is_empty(dir.path() / "s.txt"));
}

// Run as nobody when the suite is root, who writes into any folder.
TEST_F(Report, UnwritableFolderKeepsTheOlderReport) {
    fs::path path = station("s.wav", 3, {});
    std::ofstream(dir.path() / "s.txt") << "format = KIRVA3\nolder\n";
    give_to_nobody(dir.path());
    // 0555 removes write permission. The folder is restored to 0755 afterwards so that TempDir can
    // remove its contents.
    chmod(dir.path().c_str(), 0555);
    std::string message = run_unprivileged([&] {
        GError* error = nullptr;
        if (process_file(path.c_str(), 0, &error)) return std::string("(written)");
        std::string text = error->message;
        g_error_free(error);
        return text;
    });
    chmod(dir.path().c_str(), 0755);
    // The message is the EACCES text, and the older report is left byte for byte.
    EXPECT_EQ(message, g_strerror(EACCES));
    EXPECT_EQ(read_text(dir.path() / "s.txt"), "format = KIRVA3\nolder\n");
}

// Only a report is replaced: a file of the report's name whose first line is not a
// report's first line is someone's own, and stays as it is.
TEST_F(Report, AFileThatIsNotAReportIsNeverReplaced) {
    fs::path path = station("s.wav", 3, {});
    const fs::path out = dir.path() / "s.txt";
    const std::string refused = "'" + out.string() + "' exists and is not a report; not replaced";
    // The cases show the rule the code keeps: the first line must be exactly "format = " followed
    // by a known tag and a line end. KIRVA with any number, SL and WAV are accepted, and CRLF is
    // allowed.
    const struct {
        const char* name;
        std::string text;
        bool replaced;
    } cases[] = {
        {"notes", "my notes about this recording\n", false},
        {"empty", "", false},
        {"first line without its end", "format = KIRVA3", false},
        {"other key", "formats = WAV\n", false},
        {"other case", "Format = WAV\n", false},
        {"unknown tag", "format = KIRVAX\n", false},
        {"tag with more text", "format = WAV file\n", false},
        {"report, station", "format = KIRVA3\nsample_rate = 1.000000\n", true},
        {"report, old version", "format = KIRVA12\n", true},
        {"report, Spectrum Lab", "format = SL\n", true},
        {"report, plain WAV, CRLF", "format = WAV\r\nchannels = 1\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written in binary mode so that the CRLF case keeps its '\r' bytes.
        std::ofstream(out, std::ios::binary) << c.text;
        std::set<std::string> before = folder_entries(dir.path());
        std::string message = process(path, 0);
        EXPECT_EQ(folder_entries(dir.path()), before);
        if (c.replaced) {
            EXPECT_EQ(message, "");
            // 7 lines is a fresh plain report of a station without marks.
            EXPECT_EQ(lines(read_text(out)).size(), 7u);
        } else {
            EXPECT_EQ(message, refused);
            EXPECT_EQ(read_text(out), c.text);
        }
    }
    // A link in the report's place is judged by what it points to.
    fs::remove(out);
    std::ofstream(dir.path() / "mine.txt") << "mine\n";
    // The link is relative, so it resolves to mine.txt in the same folder.
    fs::create_symlink("mine.txt", out);
    EXPECT_EQ(process(path, 0), refused);
    EXPECT_EQ(read_text(dir.path() / "mine.txt"), "mine\n");
    EXPECT_TRUE(fs::is_symlink(out));
}

// A mark count that the file is too small to hold is refused before any table is
// allocated; the address-space limit turns an attempt into "Out of memory" in the check.
TEST_F(Report, AMarkCountLargerThanTheFileIsRefusedBeforeAllocating) {
    fs::path path = station("s.wav", 3, samples::pps_marks(3, 5512.5, kStart));
    const std::uintmax_t size = fs::file_size(path);
    for (int64_t count :
         {int64_t{INT32_MAX}, int64_t{100000000}, static_cast<int64_t>(size / 16 + 1)}) {
        SCOPED_TRACE(count);
        patch_pps_count(path, count);
        std::string message = run_limited([&] {
            GError* error = nullptr;
            if (process_file(path.c_str(), 0, &error)) return std::string("(written)");
            std::string text = error->message;
            g_error_free(error);
            return text;
        });
        // The reader gives -1 instead of the patched count, and no report is created. Under a
        // sanitizer there is no address-space limit, so the check relies on the refusal itself.
        EXPECT_EQ(message, "Read -1 PPS, expected " + std::to_string(count));
        EXPECT_FALSE(fs::exists(dir.path() / "s.txt"));
    }
}

// A recording whose name is as long as the file system allows still gets its report: the
// temporary file beside it must not need a longer name than the report itself.
TEST_F(Report, RecordingWithTheLongestNameGetsItsReport) {
    // The stem plus ".wav" is exactly NAME_MAX bytes, and so is the report's name, stem plus
    // ".txt".
    const std::string stem(NAME_MAX - 4, 's');
    fs::path path = station(stem + ".wav", 3, {});
    ASSERT_EQ(process(path, 0), "");
    EXPECT_EQ(lines(read_text(dir.path() / (stem + ".txt"))).size(), 7u);
    EXPECT_EQ(folder_entries(dir.path()), (std::set<std::string>{stem + ".wav", stem + ".txt"}));
}
