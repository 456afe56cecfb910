// Frames from a file or a pipe: raw frames (`arecord -t raw ... | kirva record ... --input -`),
// or a WAV file read through the library.  Neither is a live source: both are read at the
// writer's pace, as any Unix filter reads, so nothing is lost however fast they deliver.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "capture_source.h"
#include "recording_file.h"

namespace kirva_cli {

namespace {

// Raw interleaved frames from a descriptor. Each read returns only whole frames, and the bytes of
// a split frame are held in partial_ for the next call.
class InputSource final : public CaptureSource {
public:
    InputSource(int fd, bool owned, bool regular, std::string name, int channels)
        : fd_(fd),
          owned_(owned),
          regular_(regular),
          name_(std::move(name)),
          frame_bytes_(static_cast<size_t>(channels) * sizeof(short)) {}
    // Standard input is not owned and stays open.
    ~InputSource() override {
        if (owned_) ::close(fd_);
    }

    CaptureResult read(short* frames, long max_frames) override {
        CaptureResult r;
        auto* out = reinterpret_cast<char*>(frames);
        const size_t want = static_cast<size_t>(max_frames) * frame_bytes_;
        // A frame split across reads is completed with the bytes held back from the last one.
        if (!partial_.empty()) std::memcpy(out, partial_.data(), partial_.size());
        size_t have = partial_.size();
        partial_.clear();
        // A pipe returns as soon as one whole frame is there. A regular file, or a pipe under the
        // live test, keeps reading until the buffer is full. For example, with 2 channels (4-byte
        // frames), a pipe read of 6 bytes returns 1 frame and keeps 2 bytes.
        while (have < frame_bytes_ || ((regular_ || live_test()) && have < want)) {
            const ssize_t n = ::read(fd_, out + have, want - have);
            if (n < 0 && errno == EINTR) {
                // If a signal interrupts the read after a whole frame, that frame is returned.
                // Otherwise the bytes are kept and Interrupted is reported, so that the next call
                // resumes where this one stopped.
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
                // At end of file, the whole frames read so far are returned first. The next call
                // then finds fewer than a frame's bytes and reports End.
                if (have >= frame_bytes_) break;
                r.status = CaptureResult::End;  // a partial last frame is no frame
                return r;
            }
            have += static_cast<size_t>(n);
        }
        // Leftover bytes are always fewer than frame_bytes_, so partial_ stays shorter than one
        // frame between calls.
        r.frames = static_cast<long>(have / frame_bytes_);
        const size_t used = static_cast<size_t>(r.frames) * frame_bytes_;
        partial_.assign(out + used, out + have);
        return r;
    }

    // A test stands a pipe in for a sound card, which must be read on time and gives whole
    // periods.
    static bool live_test() { return std::getenv("KIRVA_RECORD_TEST_LIVE") != nullptr; }
    bool can_wait() const override { return !live_test(); }
    const std::string& name() const override { return name_; }

private:
    int fd_;
    bool owned_;
    bool regular_;
    std::string name_;
    size_t frame_bytes_;
    std::vector<char> partial_;
};

// A WAV file's frames, through the library: the header is never taken for frames.
class WavSource final : public CaptureSource {
public:
    WavSource(kirva_recording::FileHandle file, std::string name)
        : file_(std::move(file)), name_(std::move(name)) {}

    // The library's count decides the result: negative is a failure, zero is the end, and anything
    // else is that many frames.
    CaptureResult read(short* frames, long max_frames) override {
        CaptureResult r;
        const int32_t n = kirva_read_short(file_.get(), frames, static_cast<int32_t>(max_frames));
        if (n < 0) {
            r.status = CaptureResult::Failed;
            r.message = "read error";
        } else if (n == 0) {
            r.status = CaptureResult::End;
        } else {
            r.frames = n;
        }
        return r;
    }
    bool can_wait() const override { return true; }
    const std::string& name() const override { return name_; }

private:
    kirva_recording::FileHandle file_;
    std::string name_;
};

// pread reads at offset 0 without moving the descriptor's position. A WAV file is recognised by a
// RIFF, RIFX or RF64 tag followed by WAVE at byte 8.
bool starts_as_wav(int fd) {
    char head[12];
    if (::pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return false;
    return (std::memcmp(head, "RIFF", 4) == 0 || std::memcmp(head, "RIFX", 4) == 0 ||
            std::memcmp(head, "RF64", 4) == 0) &&
           std::memcmp(head + 8, "WAVE", 4) == 0;
}

// The file's own rate (rounded to whole Hz) and channel count win. An explicit --rate or
// --channels that disagrees is an error, and otherwise the options are overwritten.
std::unique_ptr<CaptureSource> open_wav_source(const std::string& path, RecordOptions& o,
                                               std::string* error) {
    std::optional<kirva_recording::Recording> r = kirva_recording::open_recording(path, error);
    if (!r) return nullptr;
    const auto rate = static_cast<unsigned>(std::llround(r->info.sample_rate));
    if (o.rate_given && o.rate != rate) {
        *error = "--rate " + std::to_string(o.rate) + " contradicts " + path + ", whose rate is " +
                 std::to_string(rate) + " Hz";
        return nullptr;
    }
    if (o.channels_given && o.channels != r->info.n_channels) {
        *error = "--channels " + std::to_string(o.channels) + " contradicts " + path +
                 ", which has " + std::to_string(r->info.n_channels) + " channels";
        return nullptr;
    }
    o.rate = rate;
    o.channels = r->info.n_channels;
    return std::make_unique<WavSource>(std::move(r->file), path);
}

}  // namespace

// "-" means descriptor 0. Only regular files are checked for a WAV header, so a pipe is always
// read as raw frames.
std::unique_ptr<CaptureSource> open_input_source(const std::string& path, RecordOptions& o,
                                                 std::string* error) {
    const int channels = o.channels;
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
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (regular && starts_as_wav(fd)) {
        // The library reopens the file by its path, so this descriptor is no longer needed.
        if (!stdin_input) ::close(fd);
        // A WAV file redirected onto standard input has no path for the library to open, so it is
        // refused.
        if (stdin_input) {
            *error =
                "--input -: a WAV file on standard input; give it as --input FILE, or send "
                "raw frames (sox FILE -t raw -)";
            return nullptr;
        }
        return open_wav_source(path, o, error);
    }
    return std::make_unique<InputSource>(fd, !stdin_input, regular,
                                         stdin_input ? "standard input" : path, channels);
}

}  // namespace kirva_cli
