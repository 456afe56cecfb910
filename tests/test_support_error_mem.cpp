// Error records and allocation with the out-of-memory handler.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "error.h"
#include "mem.h"

namespace {

// Replaces the process-wide handler for one test and restores it afterwards.
class HandlerGuard {
public:
    // The current handler is saved before the new one is installed, and the destructor puts it
    // back, so later tests get the previous handler again even when an ASSERT ends a test early.
    explicit HandlerGuard(MemOomHandler handler) : saved_(kirva_get_oom_handler()) {
        kirva_set_oom_handler(handler);
    }
    ~HandlerGuard() { kirva_set_oom_handler(saved_); }

private:
    MemOomHandler saved_;
};

// A size no heap grants, so the handler path is taken for real.
constexpr size_t kHuge = SIZE_MAX / 2;

// The handler returns this static block instead of allocating, so the tests only compare its
// address and never write to it or free it.
char handler_block[32];
size_t handler_size = 0;
// Records the size it was asked for, so a test can check that the allocator passed on the full
// request.
void* returning_handler(size_t size) {
    handler_size = size;
    return handler_block;
}

TEST(Error, SetStoresCodeAndFormattedMessage) {
    Error* error = nullptr;
    error_set(&error, KIRVA_ERROR_INVALID_ARG, "Flags %u are invalid", 48u);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, 20001);
    EXPECT_STREQ(error->message, "Flags 48 are invalid");
    kirva_free_error(error);
}

// Once a record exists, every later setter leaves it untouched: the plain, errno and out-of-memory
// variants alike.
TEST(Error, FirstErrorWins) {
    Error* error = nullptr;
    error_set(&error, 1, "first");
    Error* first = error;
    error_set(&error, 2, "second");
    error_set_from_errno(&error, ENOENT, "third");
    error_set_oom(&error);
    EXPECT_EQ(error, first);
    EXPECT_STREQ(error->message, "first");
    error_free_nullify(&error);
    EXPECT_EQ(error, nullptr);
}

// A null error address makes each setter do nothing; the test passes if none of them crashes.
TEST(Error, NullAddressIsAllowed) {
    error_set(nullptr, 1, "ignored");
    error_set_from_errno(nullptr, ENOENT, "ignored");
    error_set_oom(nullptr);
    SUCCEED();
}

TEST(Error, FromErrnoAppendsSystemText) {
    Error* error = nullptr;
    error_set_from_errno(&error, ENOENT, "Cannot open '%s'", "x.wav");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, ENOENT);
    // The stored code is the errno value, and the message is the formatted text, then ": ", then
    // strerror of that code.
    EXPECT_EQ(std::string(error->message),
              std::string("Cannot open 'x.wav': ") + std::strerror(ENOENT));
    error_free(error);
}

TEST(Error, StaticOutOfMemoryRecordIsNeverFreed) {
    Error* error = nullptr;
    error_set_oom(&error);
    // The out-of-memory setter points at the shared static record rather than allocating one.
    ASSERT_EQ(error, &oom_error);
    EXPECT_EQ(error->code, 12);
    EXPECT_STREQ(error->message, "Out of memory");
    error_free(error);  // must not free the static record
    EXPECT_STREQ(oom_error.message, "Out of memory");
    error_free_nullify(&error);
    EXPECT_EQ(error, nullptr);
}

TEST(ErrorDeathTest, FreeAssertsRecord) {
    // Both free functions assert on a null argument; for error_free_nullify that argument is the
    // address of the pointer.
    EXPECT_DEATH(kirva_free_error(nullptr), "error != NULL");
    EXPECT_DEATH(error_free_nullify(nullptr), "error != NULL");
}

TEST(Memory, RemovedHandlerGivesNullAndEnomem) {
    HandlerGuard guard(nullptr);
    EXPECT_EQ(kirva_get_oom_handler(), nullptr);
    // The unary plus turns each captureless lambda into a plain function pointer, so both share
    // one type and fit in one initializer list.
    for (auto allocate : {+[] { return mem_alloc(kHuge); }, +[] { return mem_alloc0(kHuge); }}) {
        // errno is cleared before each call, so an ENOMEM seen afterwards comes from that call.
        errno = 0;
        EXPECT_EQ(allocate(), nullptr);
        EXPECT_EQ(errno, ENOMEM);
    }
    void* block = mem_alloc(16);
    errno = 0;
    // When no handler is installed, a failed resize returns null and sets ENOMEM; the block is
    // then released with std::free, so it comes from the C heap.
    EXPECT_EQ(mem_realloc(block, kHuge), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    std::free(block);  // the old block is left as it was
}

TEST(Memory, HandlerBlockBecomesTheResult) {
    HandlerGuard guard(returning_handler);
    EXPECT_EQ(mem_alloc(kHuge), handler_block);
    EXPECT_EQ(handler_size, kHuge);
    // kHuge + 1 tells this request apart from the previous one, and the zero-filling allocator
    // also returns the handler's block unchanged.
    EXPECT_EQ(mem_alloc0(kHuge + 1), handler_block);
    EXPECT_EQ(handler_size, kHuge + 1);
}

TEST(Memory, ZeroFilled) {
    auto* p = static_cast<unsigned char*>(mem_alloc0(64));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(p[i], 0);
    std::free(p);
}

TEST(MemoryDeathTest, DefaultHandlerEndsProcessWithMessage) {
    // The default handler prints the byte count and exits with status 1; EXPECT_EXIT runs it in a
    // child process, so the test runner survives.
    EXPECT_EXIT(mem_alloc(kHuge), testing::ExitedWithCode(1),
                "Failed to allocate " + std::to_string(kHuge) + " bytes of memory");
}

}  // namespace
