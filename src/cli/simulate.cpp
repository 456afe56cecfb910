// kirva simulate: a raw capture as a station's sound card records it, for people without a
// receiver: the GPS receiver's output (PPS pulse, then RMC and GGA at 4800 bit/s) on one
// channel, noise or a tone on the others.  A plain 16-bit WAV that `kirva pps`, `stamp` and
// `record --input` take, streamed in blocks, appearing whole or not at all.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "atomic_output.h"
#include "cli_common.h"
#include "commands.h"
#include "capture.h"
#include "progress_line.h"
#include "record_json.h"

namespace kirva_cli {

namespace {

// Frames rendered and written per pass; both buffers are sized for one such block.
constexpr long kBlockFrames = 65536;
// The plain WAV header: "RIFF" size "WAVE", "fmt " 16 bytes of PCM format, "data" size.
constexpr uint32_t kHeaderBytes = 44;
// The NMEA bursts go at 4800 bit/s.  Below about two samples a bit the serial edges merge and
// no burst decodes (at 8000 Hz none does; at 9600 Hz a card 1000 ppm fast already loses them);
// 11025 Hz, the lowest usual card rate above that, decodes with margin.  A lower rate still
// makes a file (a tone for the spectrogram needs no GPS), with a warning that says so.
constexpr int kBitRate = 4800;
constexpr int kLowestDecodedRate = 11025;

// `gps_channel` 0 means the last channel; an empty `drop` drops no burst.
struct SimulateOptions {
    std::string out;
    double seconds = 0.0;
    int rate = 48000;
    int channels = 2;
    int gps_channel = 0;  // 0: the last
    double ppm = 0.0;
    std::string start = "2013-03-23T12:35:18.9Z";
    std::string talker = "GP";
    std::string drop;
    double tone = 0.0;
    double noise = 200.0;
};

// Little-endian: 0x1234 is stored as 34 12.
void put_u16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

void put_u32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Copies exactly four characters, with no terminator.
void put_id(std::vector<uint8_t>& b, const char* id) { b.insert(b.end(), id, id + 4); }

// A canonical 44-byte header of a 16-bit PCM WAV, little-endian, every field at its offset.
std::vector<uint8_t> wav_header(int rate, int channels, uint32_t data_bytes) {
    std::vector<uint8_t> b;
    // Bytes per frame: 4 for two 16-bit channels.
    const auto block_align = static_cast<uint16_t>(channels * 2);
    put_id(b, "RIFF");                                      // 0
    // RIFF size counts everything after its first 8 bytes: 36 plus the data.
    put_u32(b, kHeaderBytes - 8 + data_bytes);              // 4: RIFF size
    put_id(b, "WAVE");                                      // 8
    put_id(b, "fmt ");                                      // 12
    put_u32(b, 16);                                         // 16: fmt size
    put_u16(b, 1);                                          // 20: WAVE_FORMAT_PCM
    put_u16(b, static_cast<uint16_t>(channels));            // 22
    put_u32(b, static_cast<uint32_t>(rate));                // 24: frames per second
    // For example 48000 × 4 = 192000 bytes a second.
    put_u32(b, static_cast<uint32_t>(rate) * block_align);  // 28: bytes per second
    put_u16(b, block_align);                                // 32
    put_u16(b, 16);                                         // 34: bits per sample
    put_id(b, "data");                                      // 36
    put_u32(b, data_bytes);                                 // 40
    return b;
}

// "4,9" to {4, 9}: seconds counted from the first pulse.
bool parse_drop(const std::string& text, std::set<long>& seconds) {
    // Empty text yields no item and succeeds with no seconds. Each item must be a whole
    // non-negative number: "4x" fails because `used` stops short, and an empty item such as in
    // "4,,9" throws and fails. Repeated seconds collapse in the set.
    std::stringstream list(text);
    std::string item;
    while (std::getline(list, item, ',')) {
        try {
            size_t used = 0;
            const long k = std::stol(item, &used);
            if (used != item.size() || k < 0) return false;
            seconds.insert(k);
        } catch (const std::exception&) {
            return false;
        }
    }
    return true;
}

// A zero-length write succeeds without calling fwrite.
bool write_all(std::FILE* f, const void* data, size_t n) {
    return n == 0 || std::fwrite(data, 1, n, f) == n;
}

// Options are checked before anything is created, and a usage error returns 2. The samples stream
// into the temporary file of an `AtomicOutput`, which is committed only after every byte was
// written and the file closed.
int run_simulate(const SimulateOptions& o) {
    auto usage = [](const std::string& message) {
        std::fprintf(stderr, "kirva simulate: %s\n", message.c_str());
        return kExitUsage;
    };
    // With 2 channels and no --gps-channel, the GPS channel is 2; the option's own check does not
    // know the channel count, so it is checked here.
    const int gps_channel = o.gps_channel == 0 ? o.channels : o.gps_channel;
    if (gps_channel > o.channels)
        return usage("--gps-channel " + std::to_string(gps_channel) + " is not one of the " +
                     std::to_string(o.channels) + " channels");
    const std::optional<KirvaTime> start = parse_utc(o.start);
    if (!start)
        return usage("--start " + o.start + ": expected a UTC time such as 2013-03-23T12:35:18.9Z");
    std::set<long> dropped;
    if (!parse_drop(o.drop, dropped))
        return usage("--drop " + o.drop + ": expected seconds from the first pulse, such as 4,9");
    // 60 s at 48000 Hz gives 2880000 frames and, with 2 channels, 11520000 data bytes. That size
    // and the header must fit the 32-bit RIFF size, and a length that rounds to 0 frames is
    // refused.
    const double frames_wanted = std::round(o.seconds * o.rate);
    const double data_bytes = frames_wanted * 2.0 * o.channels;
    if (frames_wanted < 1.0 || data_bytes > 4294967295.0 - kHeaderBytes)
        return usage("--seconds gives " + std::to_string(static_cast<long long>(frames_wanted)) +
                     " frames; a WAV file holds 1 frame to 4 GiB of samples");
    const auto total = static_cast<long>(frames_wanted);

    kirva_sim::CaptureOptions c;
    c.rate = o.rate;
    c.channels = o.channels;
    c.gps_channel = gps_channel;
    c.ppm = o.ppm;
    c.start = *start;
    c.talker = o.talker;
    c.dropped = dropped;
    c.tone = o.tone;
    c.noise = o.noise;
    kirva_sim::Capture capture(c);
    const KirvaTime first_time = capture.first_pulse_time();

    std::string error;
    kirva_recording::AtomicOutput output;
    if (!output.create(o.out, &error)) {
        print_error(o.out, error);
        return kExitFailed;
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(
        std::fopen(output.temp_path().c_str(), "wb"), std::fclose);
    auto write_failed = [&] {
        print_error(o.out, std::string("write error: ") + std::strerror(errno));
        return kExitFailed;
    };
    if (!file) return write_failed();
    // The final sizes are known before rendering, so the header is written once, in front, with no
    // seek back.
    const std::vector<uint8_t> header =
        wav_header(o.rate, o.channels, static_cast<uint32_t>(data_bytes));
    if (!write_all(file.get(), header.data(), header.size())) return write_failed();

    std::vector<short> frames(static_cast<size_t>(kBlockFrames) * static_cast<size_t>(o.channels));
    std::vector<uint8_t> bytes(frames.size() * 2);
    ProgressLine progress("writing " + o.out, total);
    for (long written = 0; written < total;) {
        // The last block is shorter: 2880000 frames are 43 blocks of 65536 and one of 61952.
        const long n = std::min(kBlockFrames, total - written);
        capture.render(frames.data(), n);
        const size_t samples = static_cast<size_t>(n) * static_cast<size_t>(o.channels);
        // The cast keeps the bit pattern, so −2 becomes 0xFFFE and is stored as FE FF.
        for (size_t i = 0; i < samples; ++i) {  // little-endian whatever the machine
            const auto v = static_cast<uint16_t>(frames[i]);
            bytes[2 * i] = static_cast<uint8_t>(v);
            bytes[2 * i + 1] = static_cast<uint8_t>(v >> 8);
        }
        if (!write_all(file.get(), bytes.data(), samples * 2)) return write_failed();
        written += n;
        progress.update(written);
    }
    // Flush and close are checked separately, so an error on buffered data is reported before the
    // commit.
    if (std::fflush(file.get()) != 0) return write_failed();
    // `release` hands the file to this fclose, so the deleter does not close it a second time.
    if (std::fclose(file.release()) != 0) return write_failed();
    if (!output.commit(true, &error)) {
        print_error(o.out, error);
        return kExitFailed;
    }
    // The warning comes after the commit, since a low rate still makes a valid file: at 8000 Hz a
    // bit gets 8000 / 4800 = 1.67 samples.
    if (o.rate < kLowestDecodedRate)
        std::fprintf(stderr,
                     "kirva simulate: warning: at %d Hz the NMEA bursts at %d bit/s get %.2f "
                     "samples a bit, too few to be decoded: `kirva pps` finds few or no marks "
                     "in this file; use --rate %d or more for a capture with GPS time\n",
                     o.rate, kBitRate, static_cast<double>(o.rate) / kBitRate, kLowestDecodedRate);
    std::printf(
        "%s: %ld frames of %d channel%s at %d Hz (%+g ppm), GPS on channel %d, first "
        "pulse %s\n",
        o.out.c_str(), total, o.channels, o.channels == 1 ? "" : "s", o.rate, o.ppm, gps_channel,
        format_utc(first_time).c_str());
    // A summary that cannot reach standard output turns the run into exit status 1.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        print_error("standard output", "write error");
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace

// `o` aliases the shared options, so the parsed values stay alive in the closure that runs later.
void add_simulate(CLI::App& app, Runner& run) {
    auto options = std::make_shared<SimulateOptions>();
    SimulateOptions& o = *options;
    CLI::App* command = app.add_subcommand(
        "simulate",
        "Write a raw capture as a station's sound card records it, with a GPS receiver's PPS "
        "pulses and NMEA bursts on one channel: a plain 16-bit WAV for trying the toolbox "
        "without a receiver");
    command->add_option("OUT", o.out, "WAV file to write (replaced if it exists)")->required();
    command->add_option("--seconds", o.seconds, "Length, seconds")
        ->required()
        ->check(CLI::PositiveNumber);
    command
        ->add_option("--rate", o.rate,
                     "Nominal sample rate in the WAV header, Hz (below 11025 the 4800 bit/s "
                     "bursts cannot be decoded: a warning says so)")
        ->capture_default_str()
        ->check(CLI::Range(1000, 768000));
    command->add_option("--channels", o.channels, "Channels per frame")
        ->capture_default_str()
        ->check(CLI::Range(1, static_cast<int>(KIRVA_MAX_CHANNELS)));
    // Without a default string, an unset option stays 0, which `run_simulate` reads as the last
    // channel.
    command
        ->add_option("--gps-channel", o.gps_channel,
                     "Channel that carries the GPS receiver's output, from 1 [default: the "
                     "last]")
        ->check(CLI::Range(1, static_cast<int>(KIRVA_MAX_CHANNELS)));
    command
        ->add_option("--ppm", o.ppm,
                     "How far the sound card's true rate lies from the nominal one, parts "
                     "per million")
        ->capture_default_str()
        ->check(CLI::Range(-1000.0, 1000.0));
    command
        ->add_option("--start", o.start,
                     "UTC time of the first frame; a pulse comes at each whole second after it")
        ->capture_default_str();
    command
        ->add_option("--talker", o.talker,
                     "NMEA talker of the RMC and GGA sentences: GP (GPS) or GN (several "
                     "constellations; decode with the default talker rule)")
        ->capture_default_str()
        ->check(CLI::IsMember({"GP", "GN"}));
    command->add_option("--drop", o.drop,
                        "Seconds, counted from 0 at the first pulse, whose NMEA burst is not "
                        "sent, so that they give no mark (e.g. 4,9)");
    command
        ->add_option("--tone", o.tone,
                     "A sine of this frequency, Hz, on the other channels [default: noise]")
        ->check(CLI::NonNegativeNumber);
    command->add_option("--noise", o.noise, "RMS of the noise on the GPS channel, sample units")
        ->capture_default_str()
        ->check(CLI::Range(0.0, 10000.0));
    command->footer(
        "The GPS channel carries once a second a 0.1 s PPS pulse, then $GPRMC and $GPGGA at "
        "4800 bit/s (8N1), through a sound card's AC coupling, as `kirva pps` expects by "
        "default. Example: kirva simulate capture.wav --seconds 60 --ppm 23 --tone 1000; then "
        "kirva pps capture.wav --gps-channel 2. Exit status 0 when the file was written, 1 when "
        "it could not be, 2 for a usage error.");
    // Parsing only stores the closure; `run_simulate` runs when `run` is called.
    command->callback([options, &run] {
        run = [options] {
            return run_guarded(options->out, [&] { return run_simulate(*options); });
        };
    });
}

}  // namespace kirva_cli
