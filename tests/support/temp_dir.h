// A temporary folder that is removed with everything in it when the test ends.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include <unistd.h>

namespace kirva::test {

class TempDir {
public:
    // mkdtemp replaces the XXXXXX in place, which is why the pattern is a writable string. A
    // failure throws rather than leaving an empty path.
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kirva-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    // Owner permissions are added first so remove_all can enter folders a test made unreadable.
    // Errors are ignored so the destructor never throws.
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

}  // namespace kirva::test
