// The GPS timing decoder: kirva._kirva.GpsDecoder over kirva_new_gps_decoder and
// kirva_decode_gps.  Every parameter is checked here, since the library's assertions would end
// the interpreter; a decoder serialises its own calls.
#include <cmath>
#include <mutex>
#include <tuple>
#include <vector>

#include "binding_common.h"
#include "recording.h"

namespace kirva_python {

namespace {

// The decoder carries two frames of every channel between blocks in a fixed area: it serves
// frames of at most this many channels.
constexpr int kMaxDecoderChannels = 8;

class GpsDecoder {
public:
    GpsDecoder(int channel, int channels, double sample_rate, double bit_rate, double pulse,
               int pps_delta, int nmea_delta, bool inverted, bool any_talker)
        : channels_(channels) {
        if (channels < 1 || channels > kMaxDecoderChannels)
            throw py::value_error("channels must be from 1 to " +
                                  std::to_string(kMaxDecoderChannels) + " for the GPS decoder");
        if (channel < 1 || channel > channels)
            throw py::value_error("channel must be from 1 to " + std::to_string(channels) +
                                  " (channels count from 1)");
        if (!(std::isfinite(sample_rate) && sample_rate > 0.0))
            throw py::value_error("sample_rate must be a positive number");
        if (!(bit_rate > 0.0 && bit_rate <= 38400.0))
            throw py::value_error("bit_rate must be above 0 and at most 38400");
        if (!(std::isfinite(pulse) && pulse > 0.0))
            throw py::value_error("pulse must be a positive number of seconds");
        if (pps_delta < 1 || pps_delta > 32767 || nmea_delta < 1 || nmea_delta > 32767)
            throw py::value_error("pps_delta and nmea_delta must be from 1 to 32767");
        const int mode = (inverted ? KIRVA_SIGNAL_INVERSION : 0) |
                         (any_talker ? KIRVA_GPS_ANY_TALKER : 0);
        decoder_ = kirva_new_gps_decoder(mode, channel, channels, pulse, bit_rate, sample_rate,
                                         static_cast<short>(pps_delta),
                                         static_cast<short>(nmea_delta));
        if (decoder_ == nullptr)
            throw py::value_error(
                "the GPS decoder refuses these parameters (a burst would not fit its bit store)");
    }
    ~GpsDecoder() { kirva_free_gps_decoder(decoder_); }
    GpsDecoder(const GpsDecoder&) = delete;
    GpsDecoder& operator=(const GpsDecoder&) = delete;

    py::array decode(const py::array& block) {
        if (!has_type(block, py::dtype::of<int16_t>()))
            throw py::type_error("the GPS decoder takes int16 frames, not " +
                                 std::string(py::str(block.dtype())));
        const FrameBuffer frames = checked_frames(block, channels_, false, "block");
        long found = 0;
        std::vector<KirvaPPS> marks;
        {
            py::gil_scoped_release release;
            std::lock_guard lock(mutex_);
            KirvaPPS* first = nullptr;
            found = kirva_decode_gps(decoder_, static_cast<const short*>(frames.data),
                                     static_cast<long>(frames.n_frames), &first);
            // Copied under the lock: the table may move at the next call.
            if (found > 0) marks.assign(first, first + found);
        }
        if (found < 0) throw std::bad_alloc();
        return marks_array(marks.data(), static_cast<py::ssize_t>(marks.size()));
    }

    // Decodes the rest of a recording block by block without coming back to Python: the
    // whole loop runs without the GIL, holding the decoder's and the recording's locks.
    py::array decode_recording(File& file, py::ssize_t blocksize) {
        if (file.channels() != channels_)
            throw py::value_error("the recording has " + std::to_string(file.channels()) +
                                  " channels, the decoder " + std::to_string(channels_));
        if (blocksize < 1 || blocksize > (1 << 24))
            throw py::value_error("blocksize must be from 1 to 16777216 frames");
        std::vector<short> frames(static_cast<size_t>(blocksize) * static_cast<size_t>(channels_));
        std::vector<KirvaPPS> marks;
        bool grown = true;
        {
            py::gil_scoped_release release;
            std::lock_guard lock(mutex_);
            const long before = decoder_->n_pps;
            file.locked([&](KirvaFile* handle) {
                py::ssize_t total = 0;
                for (;;) {
                    const int32_t n =
                        kirva_read_short(handle, frames.data(), static_cast<int32_t>(blocksize));
                    if (n <= 0) break;
                    total += n;
                    if (kirva_decode_gps(decoder_, frames.data(), n, nullptr) < 0) {
                        grown = false;
                        break;
                    }
                    if (n < blocksize) break;
                }
                return total;
            });
            if (decoder_->n_pps > before)
                marks.assign(decoder_->pps + before, decoder_->pps + decoder_->n_pps);
        }
        if (!grown) throw std::bad_alloc();
        return marks_array(marks.data(), static_cast<py::ssize_t>(marks.size()));
    }

    py::array marks() {
        std::vector<KirvaPPS> marks;
        {
            py::gil_scoped_release release;
            std::lock_guard lock(mutex_);
            marks.assign(decoder_->pps, decoder_->pps + decoder_->n_pps);
        }
        return marks_array(marks.data(), static_cast<py::ssize_t>(marks.size()));
    }

    std::tuple<double, double, double> position() {
        py::gil_scoped_release release;
        std::lock_guard lock(mutex_);
        return {decoder_->latitude, decoder_->longitude, decoder_->altitude};
    }

    long frames() {
        py::gil_scoped_release release;
        std::lock_guard lock(mutex_);
        return decoder_->frame_id;
    }

    py::dict stats() {
        KirvaGPSStats s;
        {
            py::gil_scoped_release release;
            std::lock_guard lock(mutex_);
            kirva_gps_decoder_stats(decoder_, &s);
        }
        py::dict d;
        d["frames"] = s.frames;
        d["largest_rise"] = s.largest_rise;
        d["rises"] = s.rises;
        d["pulses"] = s.pulses;
        d["bursts"] = s.bursts;
        d["no_burst"] = s.no_burst;
        d["no_sentence"] = s.no_sentence;
        d["garbled"] = s.garbled;
        d["other_talker"] = s.other_talker;
        d["other_sentence"] = s.other_sentence;
        d["no_rmc"] = s.no_rmc;
        d["no_fix"] = s.no_fix;
        d["marks"] = s.marks;
        return d;
    }

    void reset() {
        py::gil_scoped_release release;
        std::lock_guard lock(mutex_);
        kirva_reset_gps_decoder(decoder_, 0);
    }

    int channel() const { return decoder_->channel; }
    int channels() const { return channels_; }
    double sample_rate() const { return decoder_->sample_rate; }
    double bit_rate() const { return decoder_->bit_rate; }
    bool inverted() const { return (decoder_->mode & KIRVA_SIGNAL_INVERSION) != 0; }
    bool any_talker() const { return (decoder_->mode & KIRVA_GPS_ANY_TALKER) != 0; }

private:
    int channels_;
    KirvaGPSDecoder* decoder_ = nullptr;
    std::mutex mutex_;
};

}  // namespace

void bind_gps(py::module_& m) {
    py::class_<GpsDecoder>(m, "GpsDecoder",
                           "The library's streaming GPS decoder (low level; use "
                           "kirva.GpsDecoder).")
        .def(py::init<int, int, double, double, double, int, int, bool, bool>(),
             py::arg("channel"), py::arg("channels"), py::arg("sample_rate"),
             py::arg("bit_rate"), py::arg("pulse"), py::arg("pps_delta"),
             py::arg("nmea_delta"), py::arg("inverted"), py::arg("any_talker"))
        .def("decode", &GpsDecoder::decode, py::arg("block"))
        .def("decode_recording", &GpsDecoder::decode_recording, py::arg("file"),
             py::arg("blocksize"),
             "Decodes the rest of an open recording in blocks; returns the marks found.")
        .def_property_readonly("marks", &GpsDecoder::marks)
        .def_property_readonly("position", &GpsDecoder::position)
        .def_property_readonly("frames", &GpsDecoder::frames)
        .def_property_readonly("stats", &GpsDecoder::stats)
        .def_property_readonly("channel", &GpsDecoder::channel)
        .def_property_readonly("channels", &GpsDecoder::channels)
        .def_property_readonly("sample_rate", &GpsDecoder::sample_rate)
        .def_property_readonly("bit_rate", &GpsDecoder::bit_rate)
        .def_property_readonly("inverted", &GpsDecoder::inverted)
        .def_property_readonly("any_talker", &GpsDecoder::any_talker)
        .def("reset", &GpsDecoder::reset);
}

}  // namespace kirva_python
