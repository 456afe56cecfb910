// The GPS timing decoder: kirva._kirva.GpsDecoder over kirva_new_gps_decoder and
// kirva_decode_gps.  Every parameter is checked here, since the library's assertions would end
// the interpreter; a decoder serialises its own calls.
#include <cmath>
#include <mutex>
#include <tuple>
#include <vector>

#include "binding_common.h"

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
        .def_property_readonly("marks", &GpsDecoder::marks)
        .def_property_readonly("position", &GpsDecoder::position)
        .def_property_readonly("frames", &GpsDecoder::frames)
        .def_property_readonly("channel", &GpsDecoder::channel)
        .def_property_readonly("channels", &GpsDecoder::channels)
        .def_property_readonly("sample_rate", &GpsDecoder::sample_rate)
        .def_property_readonly("bit_rate", &GpsDecoder::bit_rate)
        .def_property_readonly("inverted", &GpsDecoder::inverted)
        .def_property_readonly("any_talker", &GpsDecoder::any_talker)
        .def("reset", &GpsDecoder::reset);
}

}  // namespace kirva_python
