// Where the recorder's frames come from: an ALSA capture device, or raw frames (signed 16-bit
// little-endian, interleaved) from a file or standard input.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "record_options.h"

namespace kirva_cli {

struct CaptureResult {
    enum Status { Frames, End, Interrupted, Failed } status = Frames;
    long frames = 0;      // Frames: whole frames read
    int64_t lost = 0;     // frames the source lost before these (an overrun)
    std::string message;  // Failed: why
};

class CaptureSource {
public:
    virtual ~CaptureSource() = default;
    // Reads up to max_frames frames into `frames`; a signal ends a wait with Interrupted.
    virtual CaptureResult read(short* frames, long max_frames) = 0;
    // A source that keeps its data when the reader falls behind (a regular file) may be read
    // when the writer is ready; a live one must be read on time.
    virtual bool can_wait() const = 0;
    // What the source is, for messages: the device or the file.
    virtual const std::string& name() const = 0;
};

// Opens `path` ("-": standard input).  A WAV file is read through the library and gives its
// rate and channels to `options` (an explicit --rate or --channels that contradicts it is an
// error that starts with the option's name); anything else is raw frames.  nullptr with
// *error set when it cannot be opened.
std::unique_ptr<CaptureSource> open_input_source(const std::string& path, RecordOptions& options,
                                                 std::string* error);

// Opens the ALSA capture device for interleaved signed 16-bit frames at `rate` and `channels`.
// nullptr with *error set (naming the device and ALSA's message) when the device does not
// exist or refuses the format, the rate or the channel count, or the sound module cannot be
// loaded.  ALSA lives in a module loaded on first use, so that only the recorder loads it.
std::unique_ptr<CaptureSource> open_alsa_source(const std::string& device, unsigned rate,
                                                int channels, std::string* error);

struct AlsaModule {
    std::unique_ptr<CaptureSource> (*open)(const std::string& device, unsigned rate, int channels,
                                           std::string* error);
};

}  // namespace kirva_cli

// The sound module's one entry point.
#define KIRVA_ALSA_MODULE_ENTRY "kirva_alsa_module"
extern "C" const kirva_cli::AlsaModule* kirva_alsa_module();
