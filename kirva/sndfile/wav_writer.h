// The header and tail of a WAV that the layer writes while libsndfile codes its frames.
#pragma once

#include <string>

#include "layer_error.h"
#include "station_items.h"
#include "views.h"
#include "wav_format.h"

namespace kirva::sndfile {

class WavWriter {
public:
    // `log` is the file's log, which keeps the writer's one diagnostic line.
    WavWriter(int fd, const WavCoding& coding, std::string& log, ErrorState& errors);
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // The sample data that libsndfile writes through RawData::io.
    RawData& data() { return data_; }
    const WavCoding& coding() const { return coding_; }
    void set_rate(int rate) { coding_.samplerate = rate; }
    sf_count_t frames() const { return data_.length / coding_.block_align(); }
    // The frames that still fit once the header is written: a WAV states its sizes in 32 bits,
    // and the marks of every second of the frames must fit behind them too.
    sf_count_t frames_left() const;

    // Writes the header at the start of the growing file.  Until frames are written the data
    // offset follows the header; once they are, a header that would not end at it is not
    // written (SFE_INTERNAL).
    Fault write_header(const StationItems& items);

    // At close: the tail after the frames, then the header with the final sizes (each flushed
    // to the storage in that order once the file was synced or resumed).  Whatever
    // fails on the way, the header is rewritten with what is on the disk: every whole frame
    // written, and the station items only as far as they got there.  The first failure is
    // returned.
    Fault finish(const StationItems& items);

    // While the file grows: the header with every whole frame written so far and the items
    // without their marks (no "KIR2" stands behind the frames yet), then the file is flushed
    // to its storage, so a crash after this keeps a readable file up to here.
    Fault sync(const StationItems& items);

    // Takes over a file whose writer stopped: its frames start at `data_offset` and are
    // `data_length` bytes long, behind a header that holds `committed`.  finish() then
    // completes it.
    void resume(sf_count_t data_offset, sf_count_t data_length, const StationItems& committed);

private:
    bool has_data() const { return data_.length > 0 || tail_written_; }
    sf_count_t data_bytes() const;
    sf_count_t header_end(const StationItems& items) const;
    // Whether a header with these items ends at the data offset of a file with frames; the
    // file's log says so when it does not.
    bool fits(const StationItems& items);
    // `file_length` is the final length, or -1 while the file grows.
    Fault put_header(const StationItems& items, sf_count_t file_length);

    int fd_;
    WavCoding coding_;
    std::string& log_;
    RawData data_;
    StationItems committed_;  // the items of the header in front of the frames
    bool tail_written_ = false;
    // Synced once (a recording written for crash safety) or taken over by a repair: finish()
    // orders its writes to the storage.
    bool durable_ = false;
};

}  // namespace kirva::sndfile
