// Raw frames from a file or a pipe: `arecord -t raw ... | kirva record ... -`.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "capture_source.h"

namespace kirva_cli {

namespace {

// Hands out whole frames of interleaved 16-bit samples; the bytes of a frame that one read cut
// short are kept in partial_ and put at the front of the next call's buffer.
class InputSource final : public CaptureSource {
public:
    InputSource(int fd, bool owned, bool regular, std::string name, int channels)
        : fd_(fd),
          owned_(owned),
          regular_(regular),
          name_(std::move(name)),
          frame_bytes_(static_cast<size_t>(channels) * sizeof(short)) {}
    ~InputSource() override {
        if (owned_) ::close(fd_);
    }

    CaptureResult read(short* frames, long max_frames) override {
        CaptureResult r;
        auto* out = reinterpret_cast<char*>(frames);
        // The buffer must hold max_frames frames: with 2 channels a frame is 4 bytes, so 256
        // frames ask for 1024 bytes at most.
        const size_t want = static_cast<size_t>(max_frames) * frame_bytes_;
        // A frame split across reads is completed with the bytes held back from the last one.
        if (!partial_.empty()) std::memcpy(out, partial_.data(), partial_.size());
        size_t have = partial_.size();
        partial_.clear();
        // A pipe returns as soon as one whole frame is in hand, so a slow writer is not waited on
        // for a full buffer; a regular file is read until the buffer is full or the file ends.
        while (have < frame_bytes_ || (regular_ && have < want)) {
            const ssize_t n = ::read(fd_, out + have, want - have);
            if (n < 0 && errno == EINTR) {
                // A signal after at least one frame still returns those frames; before that, the
                // bytes are kept in partial_ and Interrupted is returned, so a later call loses
                // none of them.
                if (have >= frame_bytes_) break;
                partial_.assign(out, out + have);
                r.status = CaptureResult::Interrupted;
                return r;
            }
            if (n < 0) {
                r.status = CaptureResult::Failed;
                r.message = std::string("read error: ") + std::strerror(errno);
                return r;
            }
            if (n == 0) {
                // Bytes short of one frame at the end of input are dropped.
                if (have >= frame_bytes_) break;
                r.status = CaptureResult::End;  // a partial last frame is no frame
                return r;
            }
            have += static_cast<size_t>(n);
        }
        // With 10 bytes read and 4-byte frames: 2 frames, 8 bytes used, and the last 2 bytes are
        // kept for the next call.
        r.frames = static_cast<long>(have / frame_bytes_);
        const size_t used = static_cast<size_t>(r.frames) * frame_bytes_;
        partial_.assign(out + used, out + have);
        return r;
    }

    // Only a regular file gives true.
    bool can_wait() const override { return regular_; }
    const std::string& name() const override { return name_; }

private:
    int fd_;
    bool owned_;
    bool regular_;
    std::string name_;
    size_t frame_bytes_;
    std::vector<char> partial_;
};

}  // namespace

std::unique_ptr<CaptureSource> open_input_source(const std::string& path, int channels,
                                                 std::string* error) {
    // For "-" the descriptor stays 0, standard input, and it is not owned, so the destructor
    // leaves it open.
    int fd = 0;
    const bool stdin_input = path == "-";
    if (!stdin_input) {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            *error = std::strerror(errno);
            return nullptr;
        }
    }
    struct stat st {};
    // A failing fstat counts as not regular, so the input is read as a pipe.
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    return std::make_unique<InputSource>(fd, !stdin_input, regular,
                                         stdin_input ? "standard input" : path, channels);
}

}  // namespace kirva_cli
