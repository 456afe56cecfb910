// The GPS timing decoder: kirva._kirva.GpsDecoder over the recording layer's channel decoder,
// which takes frames of any channel count the toolbox takes.  Every parameter is checked before
// it reaches the library, whose assertions would end the interpreter; a decoder serialises its
// own calls.
#include <algorithm>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "binding_common.h"
#include "gps.h"
#include "recording.h"

namespace kirva_python {

namespace {

namespace layer = kirva_recording;

// Wraps one layer ChannelDecoder. channels_ is kept to check each block and recording against the
// count the decoder was built for. Every call that touches decoder state takes mutex_ after
// releasing the GIL.
class GpsDecoder {
public:
    GpsDecoder(int channel, int channels, double sample_rate, double bit_rate, double pulse,
               int pps_delta, int nmea_delta, bool inverted, bool any_talker)
        : channels_(channels) {
        if (channels < 1 || channels > layer::kMaxChannels)
            throw py::value_error("channels must be from 1 to " +
                                  std::to_string(layer::kMaxChannels) + " for the GPS decoder");
        // Channels count from 1: with channels = 2, only 1 and 2 are accepted.
        if (channel < 1 || channel > channels)
            throw py::value_error("channel must be from 1 to " + std::to_string(channels) +
                                  " (channels count from 1)");
        layer::GpsSettings settings;
        settings.channel = channel;
        settings.bit_rate = bit_rate;
        settings.pulse = pulse;
        settings.pps_delta = pps_delta;
        settings.nmea_delta = nmea_delta;
        settings.inverted = inverted;
        settings.any_talker = any_talker;
        std::string error;
        decoder_ = layer::ChannelDecoder::create(settings, channels, sample_rate, &error);
        // The layer refuses other bad settings itself, and its text becomes a ValueError.
        if (!decoder_) throw py::value_error(error);
    }
    GpsDecoder(const GpsDecoder&) = delete;
    GpsDecoder& operator=(const GpsDecoder&) = delete;

    py::array decode(const py::array& block) {
        // The dtype must be exactly int16; float64 frames are refused here even though
        // checked_frames would accept them.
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
            // Returns the number of new marks and points `first` at the first of them within the
            // decoder's own table.
            found = decoder_->decode(static_cast<const short*>(frames.data),
                                     static_cast<long>(frames.n_frames), &first);
            // Copied under the lock: the table may move at the next call.
            if (found > 0) marks.assign(first, first + found);
        }
        // A negative count is treated as a failed allocation and raises MemoryError.
        if (found < 0) throw std::bad_alloc();
        return marks_array(marks.data(), static_cast<py::ssize_t>(marks.size()));
    }

    // Decodes the rest of a recording block by block without coming back to Python: the
    // whole loop runs without the GIL, holding the decoder's and the recording's locks.
    py::array decode_recording(File& file, py::ssize_t blocksize) {
        // The recording's channel count must equal the count the decoder was built for.
        if (file.channels() != channels_)
            throw py::value_error("the recording has " + std::to_string(file.channels()) +
                                  " channels, the decoder " + std::to_string(channels_));
        // The upper bound is 1 << 24, the same per-call frame limit that bind_file uses.
        if (blocksize < 1 || blocksize > (1 << 24))
            throw py::value_error("blocksize must be from 1 to 16777216 frames");
        std::vector<KirvaPPS> marks;
        std::string error;
        bool decoded = true;
        {
            py::gil_scoped_release release;
            std::lock_guard lock(mutex_);
            const KirvaGPSDecoder& state = decoder_->state();
            // Only marks added by this call are returned: with 5 before and 12 after, marks 5 to
            // 11 are copied.
            const long before = state.n_pps;
            // The decoder's mutex is taken first and then the recording's. The frame count passed
            // back to locked() is clamped at 0 when decoding fails.
            file.locked([&](KirvaFile* handle) {
                const KirvaCount read =
                    layer::decode_file(handle, *decoder_, static_cast<int32_t>(blocksize), &error);
                decoded = read >= 0;
                return static_cast<py::ssize_t>(std::max<KirvaCount>(read, 0));
            });
            if (state.n_pps > before) marks.assign(state.pps + before, state.pps + state.n_pps);
        }
        if (!decoded) {
            // Only the layer's "read error" text counts as an I/O failure; any other failure is
            // treated as allocation failure.
            if (error == "read error")
                throw LibraryFailure{KIRVA_ERROR_SYSTEM, "The recording cannot be read",
                                     file.path()};
            throw std::bad_alloc();
        }
        return marks_array(marks.data(), static_cast<py::ssize_t>(marks.size()));
    }

    // Every mark found since construction or the last reset, copied under the lock.
    py::array marks() {
        std::vector<KirvaPPS> marks;
        {
            py::gil_scoped_release release;
            std::lock_guard lock(mutex_);
            const KirvaGPSDecoder& state = decoder_->state();
            marks.assign(state.pps, state.pps + state.n_pps);
        }
        return marks_array(marks.data(), static_cast<py::ssize_t>(marks.size()));
    }

    std::tuple<double, double, double> position() {
        py::gil_scoped_release release;
        std::lock_guard lock(mutex_);
        const KirvaGPSDecoder& state = decoder_->state();
        // The latest fix the decoder holds, read under the lock so the three values belong
        // together.
        return {state.latitude, state.longitude, state.altitude};
    }

    long frames() {
        py::gil_scoped_release release;
        std::lock_guard lock(mutex_);
        return decoder_->state().frame_id;
    }

    py::dict stats() {
        KirvaGPSStats s;
        {
            py::gil_scoped_release release;
            std::lock_guard lock(mutex_);
            // Snapshots the counters under the lock; the dictionary is built after the GIL is
            // back.
            kirva_gps_decoder_stats(&decoder_->state(), &s);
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
        decoder_->reset();
    }

    int channel() const { return decoder_->channel(); }
    int channels() const { return channels_; }
    double sample_rate() const { return decoder_->state().sample_rate; }
    double bit_rate() const { return decoder_->state().bit_rate; }
    // Tests the inversion bit of the decoder's mode flags.
    bool inverted() const { return (decoder_->state().mode & KIRVA_SIGNAL_INVERSION) != 0; }
    bool any_talker() const { return (decoder_->state().mode & KIRVA_GPS_ANY_TALKER) != 0; }

private:
    // Fixed at construction and read without the lock.
    int channels_;
    std::unique_ptr<layer::ChannelDecoder> decoder_;
    std::mutex mutex_;
};

}  // namespace

void bind_gps(py::module_& m) {
    m.attr("GPS_DEFAULT_BIT_RATE") = layer::kDefaultBitRate;
    m.attr("GPS_DEFAULT_PULSE") = layer::kDefaultPulse;
    m.attr("GPS_DEFAULT_PPS_DELTA") = layer::kDefaultPpsDelta;
    m.attr("GPS_DEFAULT_NMEA_DELTA") = layer::kDefaultNmeaDelta;
    py::class_<GpsDecoder>(m, "GpsDecoder",
                           "The library's streaming GPS decoder (low level; use "
                           "kirva.GpsDecoder).")
        .def(py::init<int, int, double, double, double, int, int, bool, bool>(), py::arg("channel"),
             py::arg("channels"), py::arg("sample_rate"), py::arg("bit_rate"), py::arg("pulse"),
             py::arg("pps_delta"), py::arg("nmea_delta"), py::arg("inverted"),
             py::arg("any_talker"))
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
