#include "wav_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "file_io.h"

namespace kirva::sndfile {

namespace {

uint32_t clamp32(int64_t v) { return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, UINT32_MAX)); }

constexpr sf_count_t kChunkHeader = 8;

}  // namespace

WavWriter::WavWriter(int fd, const WavCoding& coding, std::string& log, ErrorState& errors)
    : fd_(fd), coding_(coding), log_(log) {
    data_.fd = fd;
    data_.block_align = std::max(1, coding.block_align());
    data_.errors = &errors;
}

sf_count_t WavWriter::frames_left() const {
    // The RIFF size counts every byte after the first 8: the header, the frames, a pad byte
    // and "KIR2" with one entry a second (and two more for the seconds cut at the ends).
    const double per_frame =
        coding_.block_align() + double{kPulseSize} / std::max(1, coding_.samplerate);
    const double room = double{UINT32_MAX} + 8 - static_cast<double>(data_.offset) - 1 -
                        kChunkHeader - 2 * double{kPulseSize};
    const auto most = static_cast<sf_count_t>(std::max(0.0, room / per_frame));
    return std::max<sf_count_t>(0, most - frames());
}

sf_count_t WavWriter::data_bytes() const { return data_.length - data_.length % data_.block_align; }

// "PAD " fills the room between the station chunks and "data" when there is room for it.
sf_count_t WavWriter::header_end(const StationItems& items) const {
    const auto h = static_cast<sf_count_t>(build_header_chunks(coding_, items, {}).size());
    return data_.offset - h - 2 * kChunkHeader > 0 ? data_.offset : h + kChunkHeader;
}

bool WavWriter::fits(const StationItems& items) {
    if (!has_data() || header_end(items) == data_.offset) return true;
    log_ += "Oooops : has_data && psf->dataoffset != psf->headindex\n";
    return false;
}

Fault WavWriter::put_header(const StationItems& items, sf_count_t file_length) {
    const sf_count_t bytes = data_bytes();
    ByteWriter w =
        build_header_chunks(coding_, items, HeaderSizes{0, 0, clamp32(bytes / data_.block_align)});
    const auto h = static_cast<sf_count_t>(w.size());
    const sf_count_t d = data_.offset;
    if (d - h - 2 * kChunkHeader > 0) {
        w.id("PAD ");
        w.u32(clamp32(d - h - 2 * kChunkHeader));
        w.zeros(static_cast<size_t>(d - h - 2 * kChunkHeader));
    }
    w.id("data");
    w.u32(clamp32(bytes));
    const auto end = static_cast<sf_count_t>(w.size());
    if (file_length < 0) file_length = end + bytes + (bytes & 1);
    w.patch_u32(4, clamp32(file_length - 8));
    if (pwrite_some(fd_, w.data().data(), w.size(), 0) != w.size()) return Fault::system(errno);
    if (!has_data()) {
        data_.offset = end;
        committed_ = items;
    }
    return Fault::none();
}

Fault WavWriter::write_header(const StationItems& items) {
    if (!fits(items)) return Fault::of(SFE_INTERNAL);
    return put_header(items, -1);
}

Fault WavWriter::finish(const StationItems& items) {
    Fault first;
    auto note = [&first](Fault f) {
        if (f && !first) first = std::move(f);
    };

    // Station chunks go in front of the frames; when they cannot (set only after the frames,
    // or the header with them could not be written), the header keeps the items it had.
    const StationItems* header_items = &items;
    if (!has_data()) {
        // No frame was written: the data start moves behind the header with the station chunks.
        if (Fault f = put_header(items, -1)) {
            note(std::move(f));
            header_items = &committed_;
        }
    }
    if (header_items == &items && !fits(items)) {
        note(Fault::of(SFE_INTERNAL));
        header_items = &committed_;
    }

    // The tail: the data chunk's pad byte, then "KIR2".
    const sf_count_t data_end = data_.offset + data_bytes();
    const size_t pad = data_bytes() & 1;
    ByteWriter kir2 = build_tail(coding_, *header_items);
    std::vector<uint8_t> tail(pad + kir2.size(), 0);
    std::copy(kir2.data().begin(), kir2.data().end(),
              tail.begin() + static_cast<std::ptrdiff_t>(pad));
    // More marks than one a second could pass the 4 GiB a WAV can state: they stay out, and
    // the header says none rather than sizes that wrap.
    const bool tail_fits =
        data_end + static_cast<sf_count_t>(tail.size()) - 8 <= sf_count_t{UINT32_MAX};
    const size_t landed = tail_fits ? pwrite_some(fd_, tail.data(), tail.size(), data_end) : 0;
    const bool tail_landed = landed == tail.size();
    if (!tail_fits)
        note(Fault::of(SFE_KIRVA_WAV_FULL));
    else if (!tail_landed)
        note(Fault::system(errno));
    tail_written_ = true;

    // A tail cut short is cut off; the frames before it stay.
    const sf_count_t file_length =
        data_end + static_cast<sf_count_t>(tail_landed ? tail.size() : std::min(landed, pad));
    if (ftruncate(fd_, file_length) != 0) note(Fault::system(errno));
    // A file written for crash safety reaches its storage in order: the frames and the tail
    // first, then the header that counts them, so a power cut never leaves a header that
    // promises more than the disk holds.
    if (durable_ && fdatasync(fd_) != 0) note(Fault::system(errno));

    if (tail_landed) {
        note(put_header(*header_items, file_length));
    } else {
        // The header counts no marks that are not in the file.
        StationItems without_marks = *header_items;
        without_marks.pulses.reset();
        note(put_header(without_marks, file_length));
    }
    if (durable_ && fsync(fd_) != 0) note(Fault::system(errno));
    return first;
}

Fault WavWriter::sync(const StationItems& items) {
    StationItems without_marks = items;
    without_marks.pulses.reset();
    if (!fits(without_marks)) return Fault::of(SFE_INTERNAL);
    durable_ = true;
    // The frames reach the storage before the header that counts them.
    if (fdatasync(fd_) != 0) return Fault::system(errno);
    if (Fault f = put_header(without_marks, -1)) return f;
    if (fsync(fd_) != 0) return Fault::system(errno);
    return Fault::none();
}

void WavWriter::resume(sf_count_t data_offset, sf_count_t data_length,
                       const StationItems& committed) {
    data_.offset = data_offset;
    data_.length = data_length;
    data_.pos = data_length;
    committed_ = committed;
    durable_ = true;
}

}  // namespace kirva::sndfile
