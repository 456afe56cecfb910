/*
 * Answers the commands on an open file. The six station commands are served from the file's
 * StationItems for every kind of file. SFC_UPDATE_HEADER_NOW, SFC_SET_UPDATE_HEADER_AUTO and a
 * well-formed SFC_GET_CURRENT_SF_INFO are answered by the layer's writer when the file is of kind
 * WavWrite. Every other command goes to sf_command on the libsndfile handle. command_owner applies
 * the same two tests in the same order as run_command, so the error state it names belongs to
 * whoever ran the command.
 */
#include "station_commands.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "file_io.h"
#include "sl_text.h"

namespace kirva::sndfile {

namespace {

using Owner = ErrorState::Owner;

// The container comes from the SF_FORMAT_TYPEMASK bits, so WAV and WAVEX pass whatever their
// sample encoding; a setter that fails this test returns 0 and records no error.
bool set_applies(const KSNDFILE& f) {
    const int container = f.info.format & SF_FORMAT_TYPEMASK;
    const bool wav = container == SF_FORMAT_WAV || container == SF_FORMAT_WAVEX;
    const bool writing = f.mode == SFM_WRITE || f.mode == SFM_RDWR;
    // A WAV coding that libsndfile writes alone has no place for station chunks.
    return wav && writing && f.kind == Kind::WavWrite;
}

// Records the refusal in the file's error state and returns 0, so each command can end with
// `return refuse(...)`.
int refuse(KSNDFILE& f, int number) {
    f.errors.fail(Fault::of(number));
    return 0;
}

// Without text held this gives 0 and records nothing; with text, the size must be exactly
// sizeof(SF_SL_INFO), and the result is whatever sl_text_decode returns.
int get_sl_info(KSNDFILE& f, void* data, int datasize) {
    if (!f.items.sl_info) return 0;
    if (data == nullptr || datasize != static_cast<int>(sizeof(SF_SL_INFO)))
        return refuse(f, SFE_BAD_COMMAND_PARAM);
    return sl_text_decode(*f.items.sl_info, static_cast<SF_SL_INFO*>(data));
}

int set_sl_info(KSNDFILE& f, const void* data, int datasize) {
    if (!set_applies(f)) return 0;
    // Only the Spectrum Lab text is refused once a write has happened; the other two setters have
    // no such check.
    if (f.write_called) return refuse(f, SFE_CMD_HAS_DATA);
    if (data == nullptr || datasize != static_cast<int>(sizeof(SF_SL_INFO)))
        return refuse(f, SFE_BAD_COMMAND_PARAM);
    // Cleared before encoding, so a text that sl_text_encode turns down leaves no text held
    // instead of the earlier one, and it gives 0 without a recorded error.
    f.items.sl_info.reset();
    std::optional<std::vector<char>> text = sl_text_encode(*static_cast<const SF_SL_INFO*>(data));
    if (!text) return 0;
    f.items.sl_info = std::move(*text);
    return 1;
}

int get_kirva_info(KSNDFILE& f, void* data, int datasize) {
    if (!f.items.kirva_info) return 0;
    if (data == nullptr || datasize != static_cast<int>(sizeof(SF_KIRVA_INFO)))
        return refuse(f, SFE_BAD_COMMAND_PARAM);
    std::memcpy(data, &*f.items.kirva_info, sizeof(SF_KIRVA_INFO));
    return 1;
}

int set_kirva_info(KSNDFILE& f, const void* data, int datasize) {
    if (!set_applies(f)) return 0;
    if (data == nullptr || datasize != static_cast<int>(sizeof(SF_KIRVA_INFO)))
        return refuse(f, SFE_BAD_COMMAND_PARAM);
    // The record is copied as given; a later set_kirva_pulses overwrites its n_pulses with the
    // table's count.
    SF_KIRVA_INFO copy;
    std::memcpy(&copy, data, sizeof copy);
    f.items.kirva_info = copy;
    return 1;
}

// A file being read takes its marks from the file through file_marks; a file being written takes
// them from the table set on it.
int get_kirva_pulses(KSNDFILE& f, void* data, int datasize) {
    const bool from_file = f.kind == Kind::WavRead;
    const bool held = from_file ? f.file_marks.has_value() : f.items.pulses.has_value();
    if (!f.items.kirva_info || !held || f.items.kirva_info->n_pulses <= 0) return 0;
    const int64_t n_pulses = f.items.kirva_info->n_pulses;
    // The buffer must hold exactly n_pulses entries of 16 bytes; for example, n_pulses 3 needs
    // datasize 48.
    const auto expected = static_cast<int32_t>(static_cast<uint32_t>(n_pulses) * 16u);
    if (data == nullptr || datasize != expected || datasize < 0)
        return refuse(f, SFE_BAD_COMMAND_PARAM);
    // A table shorter than the record's count has no values for the missing marks.
    const uint64_t available = from_file ? f.file_marks->entries : f.items.pulses->size();
    if (static_cast<uint64_t>(n_pulses) > available) return 0;
    const size_t n = static_cast<size_t>(datasize) / kPulseSize;
    if (from_file) {
        std::span<SF_KIRVA_PULSE> out(static_cast<SF_KIRVA_PULSE*>(data), n);
        // Cleared first so that a failed read which leaves errno unset is reported as EIO.
        errno = 0;
        if (!read_marks(FdSource(f.fd), *f.file_marks, f.big_endian, out)) {
            f.errors.fail(Fault::system(errno != 0 ? errno : EIO));
            return 0;
        }
        return 1;
    }
    std::memcpy(data, f.items.pulses->data(), n * kPulseSize);
    return 1;
}

int set_kirva_pulses(KSNDFILE& f, const void* data, int datasize) {
    if (!set_applies(f)) return 0;
    // Without station info the count has nowhere to go; refuse rather than lose the marks.
    if (data == nullptr || datasize < 0 || !f.items.kirva_info)
        return refuse(f, SFE_BAD_COMMAND_PARAM);
    f.items.pulses.reset();
    // Only whole 16-byte entries count: a datasize of 40 gives 2 marks, and the last 8 bytes are
    // ignored.
    const size_t n = static_cast<uint32_t>(datasize) / kPulseSize;
    std::vector<SF_KIRVA_PULSE> table(n);
    if (n > 0) std::memcpy(table.data(), data, n * kPulseSize);
    f.items.pulses = std::move(table);
    // The record's count follows the table, so "KIR1" and "KIR2" agree unless the record is set
    // again afterwards.
    f.items.kirva_info->n_pulses = static_cast<int64_t>(n);
    return 1;
}

// Every number from SFC_GET_SL_INFO to SFC_SET_KIRVA_PULSES is taken as a station command, so
// those six values must stay consecutive.
bool is_station_command(int command) {
    return command >= SFC_GET_SL_INFO && command <= SFC_SET_KIRVA_PULSES;
}

// libsndfile's commands about the container of a WAV that the layer writes.
bool is_writer_command(const KSNDFILE& f, int command, const void* data, int datasize) {
    if (f.kind != Kind::WavWrite) return false;
    // With a null or wrongly sized buffer, this command is left to libsndfile.
    if (command == SFC_GET_CURRENT_SF_INFO)
        return data != nullptr && datasize == static_cast<int>(sizeof(SF_INFO));
    return command == SFC_UPDATE_HEADER_NOW || command == SFC_SET_UPDATE_HEADER_AUTO;
}

int station_command(KSNDFILE& f, int command, void* data, int datasize) {
    switch (command) {
        case SFC_GET_SL_INFO: return get_sl_info(f, data, datasize);
        case SFC_SET_SL_INFO: return set_sl_info(f, data, datasize);
        case SFC_GET_KIRVA_INFO: return get_kirva_info(f, data, datasize);
        case SFC_SET_KIRVA_INFO: return set_kirva_info(f, data, datasize);
        case SFC_GET_KIRVA_PULSES: return get_kirva_pulses(f, data, datasize);
        case SFC_SET_KIRVA_PULSES: return set_kirva_pulses(f, data, datasize);
        default: return 0;
    }
}

int writer_command(KSNDFILE& f, int command, void* data, int datasize) {
    switch (command) {
        // The header is written from the items held at this moment; the writer's result goes to
        // the error state, and the command gives 0.
        case SFC_UPDATE_HEADER_NOW: f.errors.fail(f.writer->write_header(f.items)); return 0;
        case SFC_SET_UPDATE_HEADER_AUTO:
            // Any nonzero datasize turns automatic header updates on, and the return value reports
            // the new setting.
            f.auto_header = datasize != 0;
            return f.auto_header ? SF_TRUE : SF_FALSE;
        // Reached only for SFC_GET_CURRENT_SF_INFO, because is_writer_command admits just three
        // commands and has already checked this buffer.
        default:  // SFC_GET_CURRENT_SF_INFO
            *static_cast<SF_INFO*>(data) = f.info;
            // The frame count comes from the writer, which counts the frames written so far.
            static_cast<SF_INFO*>(data)->frames = f.writer->frames();
            return 0;
    }
}

}  // namespace

ErrorState::Owner command_owner(const KSNDFILE& f, int command, const void* data, int datasize) {
    const bool layer = is_station_command(command) || is_writer_command(f, command, data, datasize);
    return layer ? Owner::Layer : Owner::Libsndfile;
}

// Station commands are tested first and for every file kind; the setters do their own filtering
// through set_applies.
int run_command(KSNDFILE& f, int command, void* data, int datasize) {
    if (is_station_command(command)) return station_command(f, command, data, datasize);
    if (is_writer_command(f, command, data, datasize))
        return writer_command(f, command, data, datasize);
    return sf_command(f.sf, command, data, datasize);
}

}  // namespace kirva::sndfile
