// Owned strings and the duration text of the report.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "str.h"

namespace {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using Owned = std::unique_ptr<char, FreeDeleter>;

// The string is built before the unique_ptr's destructor runs at return, so the text is copied out
// before the memory is freed.
std::string take(char* s) {
    Owned owned(s);
    return s ? std::string(s) : std::string("(null)");
}

// Days have no padding, hours and minutes appear only when they are not zero, and seconds always
// have two digits plus three for milliseconds. For example 90000005 ms is 1 d, 1 h, 0 min and
// 0.005 s, which gives "1d01h00.005s". INT64_MIN is one larger in magnitude than INT64_MAX, so it
// ends in .808.
TEST(FormatDuration, Table) {
    struct Case {
        int64_t ms;
        const char* text;
    } cases[] = {
        {0, "00.000s"},
        {999, "00.999s"},
        {61001, "01m01.001s"},
        {299999, "04m59.999s"},
        {3600000, "01h00.000s"},
        {3661001, "01h01m01.001s"},
        {86400000, "1d00.000s"},
        {90061001, "1d01h01m01.001s"},
        {90000005, "1d01h00.005s"},
        {36000000000, "416d16h00.000s"},
        {INT64_MAX, "106751991167d07h12m55.807s"},
        // Negative durations carry one sign before the magnitude.
        {-61001, "-01m01.001s"},
        {-1, "-00.001s"},
        {-90061001, "-1d01h01m01.001s"},
        {INT64_MIN, "-106751991167d07h12m55.808s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ms);
        EXPECT_EQ(take(str_format_duration(c.ms)), c.text);
    }
}

TEST(Concat, NullDestinationAllocates) {
    EXPECT_EQ(take(str_concat(nullptr, "ab", "c", nullptr)), "abc");
    // When every piece is empty the result is null rather than an empty string.
    EXPECT_EQ(str_concat(nullptr, "", "", nullptr), nullptr);
    EXPECT_EQ(str_concat(nullptr, nullptr, nullptr), nullptr);
}

TEST(Concat, AppendsToDestination) {
    char buffer[16] = "x";
    // A destination is appended to in place and returned, so the caller must leave room (16 bytes
    // here).
    EXPECT_EQ(str_concat(buffer, "y", "z", nullptr), buffer);
    EXPECT_STREQ(buffer, "xyz");
}

TEST(Strings, DupNdupFill) {
    EXPECT_EQ(take(str_dup("hello")), "hello");
    // Asking for more bytes than the source has copies up to its terminator and zero-fills through
    // index n, so a buffer of at least n + 1 bytes comes back.
    Owned n(str_ndup("abc", 5));
    EXPECT_STREQ(n.get(), "abc");
    EXPECT_EQ(n.get()[4], '\0');
    EXPECT_EQ(n.get()[5], '\0');
    EXPECT_EQ(take(str_ndup("abcdef", 3)), "abc");
    EXPECT_EQ(take(str_nfill(nullptr, 3, '-')), "---");
    // Writing into a buffer adds a terminator after the n fill bytes, so 2 characters need 3
    // bytes.
    char buffer[4];
    EXPECT_STREQ(str_nfill(buffer, 2, 'x'), "xx");
}

TEST(Strings, PrintGrowsBeyondFirstBuffer) {
    // 1000 characters cannot fit the formatter's first buffer, so this checks that the text is
    // still complete when it grows.
    std::string long_text(1000, 'q');
    EXPECT_EQ(take(str_print("%s-%lld", long_text.c_str(), 1234567890123LL)),
              long_text + "-1234567890123");
    EXPECT_EQ(take(str_print("%d", 7)), "7");
}

TEST(Strings, PrefixSuffix) {
    EXPECT_TRUE(str_has_prefix("abc", ""));
    EXPECT_TRUE(str_has_prefix("abc", "ab"));
    EXPECT_FALSE(str_has_prefix("abc", "abcd"));
    EXPECT_TRUE(str_has_suffix("abc", ""));
    EXPECT_TRUE(str_has_suffix("x.wav", ".wav"));
    EXPECT_FALSE(str_has_suffix("wav", ".wav"));
    // The suffix comparison is case-sensitive.
    EXPECT_FALSE(str_has_suffix("x.WAV", ".wav"));
}

TEST(Strings, CompareSortsPointers) {
    const char* items[] = {"b", "a", "c"};
    // qsort hands the comparator pointers to the array elements, so str_compare has to dereference
    // once to reach each string.
    std::qsort(items, 3, sizeof items[0], str_compare);
    EXPECT_STREQ(items[0], "a");
    EXPECT_STREQ(items[2], "c");
}

}  // namespace
