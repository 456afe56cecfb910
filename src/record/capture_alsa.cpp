// An ALSA capture device through libasound: interleaved S16_LE frames at the asked rate and
// channel count.  An overrun (-EPIPE) is counted from the device's timestamps and recovered
// with snd_pcm_prepare; the recording goes on.
#include <alsa/asoundlib.h>

#include <cerrno>
#include <cmath>

#include "capture_source.h"

namespace kirva_cli {

namespace {

// Periods of 1/20 s and a buffer of a second: the capture thread wakes often, and a busy
// moment of a second does not overrun the device.
constexpr unsigned kPeriodsPerSecond = 20;
constexpr unsigned kBufferSeconds = 1;

double seconds(const snd_htimestamp_t& t) {
    return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

class AlsaSource final : public CaptureSource {
public:
    AlsaSource(snd_pcm_t* pcm, std::string name, unsigned rate)
        : pcm_(pcm), name_(std::move(name)), rate_(rate) {
        // A PCM without a clock of its own (ALSA's "file" PCM replaying a capture, or "null")
        // delivers as fast as it is read and loses nothing by waiting, like a file; a sound
        // card must be read on time.
        const snd_pcm_type_t type = snd_pcm_type(pcm);
        replay_ = type == SND_PCM_TYPE_FILE || type == SND_PCM_TYPE_NULL;
    }
    ~AlsaSource() override { snd_pcm_close(pcm_); }

    CaptureResult read(short* frames, long max_frames) override {
        CaptureResult r;
        for (;;) {
            const snd_pcm_sframes_t n =
                snd_pcm_readi(pcm_, frames, static_cast<snd_pcm_uframes_t>(max_frames));
            if (n > 0) {
                r.frames = static_cast<long>(n);
                r.lost += pending_lost_;
                pending_lost_ = 0;
                return r;
            }
            if (n == -EINTR) {
                r.status = CaptureResult::Interrupted;
                return r;
            }
            if (n == -EPIPE || n == -ESTRPIPE) {
                if (!recover(static_cast<int>(n), r)) return r;
                continue;
            }
            if (n == 0 || n == -EAGAIN) continue;
            r.status = CaptureResult::Failed;
            r.message = std::string("capture failed: ") + snd_strerror(static_cast<int>(n));
            return r;
        }
    }

    bool can_wait() const override { return replay_; }
    const std::string& name() const override { return name_; }

private:
    // Frames lost in an overrun: those the full buffer held, plus the time from the overrun
    // to the restart at the device's rate.
    bool recover(int err, CaptureResult& r) {
        snd_pcm_status_t* status = nullptr;
        snd_pcm_status_alloca(&status);
        snd_htimestamp_t stopped{}, started{};
        snd_pcm_uframes_t held = 0;
        const bool have_status = snd_pcm_status(pcm_, status) == 0;
        if (have_status) {
            snd_pcm_status_get_trigger_htstamp(status, &stopped);
            held = snd_pcm_status_get_avail(status);
        }
        int rc = 0;
        if (err == -ESTRPIPE)
            while ((rc = snd_pcm_resume(pcm_)) == -EAGAIN) snd_pcm_wait(pcm_, 100);
        if (err == -EPIPE || rc < 0) rc = snd_pcm_prepare(pcm_);
        if (rc == 0) rc = snd_pcm_start(pcm_);
        if (rc < 0) {
            r.status = CaptureResult::Failed;
            r.message = std::string("cannot recover from an overrun: ") + snd_strerror(rc);
            return false;
        }
        int64_t lost = static_cast<int64_t>(held);
        if (have_status && snd_pcm_status(pcm_, status) == 0) {
            snd_pcm_status_get_trigger_htstamp(status, &started);
            const double gap = seconds(started) - seconds(stopped);
            if (gap > 0 && gap < 86400) lost += std::llround(gap * rate_);
        }
        pending_lost_ += lost > 0 ? lost : 1;  // an overrun always loses something
        return true;
    }

    snd_pcm_t* pcm_;
    std::string name_;
    unsigned rate_;
    int64_t pending_lost_ = 0;
    bool replay_ = false;
};

std::string alsa_failure(const std::string& what, int err) {
    return what + ": " + snd_strerror(err);
}

std::unique_ptr<CaptureSource> open_alsa(const std::string& device, unsigned rate, int channels,
                                         std::string* error) {
    snd_pcm_t* pcm = nullptr;
    int err = snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_CAPTURE, 0);
    if (err < 0) {
        *error = alsa_failure("cannot open the capture device", err);
        return nullptr;
    }
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    unsigned exact_rate = rate;
    snd_pcm_uframes_t period = rate / kPeriodsPerSecond;
    snd_pcm_uframes_t buffer = static_cast<snd_pcm_uframes_t>(rate) * kBufferSeconds;
    int dir = 0;
    const char* step = "cannot read the device's capabilities";
    if ((err = snd_pcm_hw_params_any(pcm, hw)) >= 0) {
        step = "refuses interleaved access";
        err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    }
    if (err >= 0) {
        step = "refuses signed 16-bit little-endian samples";
        err = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE);
    }
    if (err >= 0) {
        step = "refuses the channel count";
        err = snd_pcm_hw_params_set_channels(pcm, hw, static_cast<unsigned>(channels));
    }
    if (err >= 0) {
        // No resampling: the marks must see the card's own clock.
        snd_pcm_hw_params_set_rate_resample(pcm, hw, 0);
        step = "refuses the rate";
        err = snd_pcm_hw_params_set_rate(pcm, hw, exact_rate, 0);
    }
    if (err >= 0) {
        snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, &dir);
        snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer);
        step = "refuses the parameters";
        err = snd_pcm_hw_params(pcm, hw);
    }
    if (err >= 0) {
        step = "cannot start";
        if ((err = snd_pcm_prepare(pcm)) >= 0) err = snd_pcm_start(pcm);
    }
    if (err < 0) {
        *error = step + std::string(" (") + std::to_string(rate) + " Hz, " +
                 std::to_string(channels) + " channel" + (channels == 1 ? "" : "s") +
                 "): " + snd_strerror(err);
        snd_pcm_close(pcm);
        return nullptr;
    }
    return std::make_unique<AlsaSource>(pcm, device, rate);
}

const AlsaModule kModule{open_alsa};

}  // namespace

}  // namespace kirva_cli

extern "C" __attribute__((visibility("default"))) const kirva_cli::AlsaModule* kirva_alsa_module() {
    return &kirva_cli::kModule;
}
