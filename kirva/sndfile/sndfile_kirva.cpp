// The sound-file layer's entry points.  A WAV file being read is walked for its station chunks
// and then handed to libsndfile as a virtual file with those chunks cut out; a WAV file being
// written gets its header and tail from the layer while libsndfile codes the frames into a raw
// virtual file that starts at the data offset.  Every other file is libsndfile's alone.
#include "sndfile_kirva.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <vector>

#include "chunk_walk.h"
#include "file_io.h"
#include "ksndfile.h"
#include "station_commands.h"

using namespace kirva::sndfile;

namespace {

using Owner = ErrorState::Owner;

// libsndfile keeps the error of a failed open in one process-wide slot, which an open in
// another thread overwrites.  Opens are serialised with the read of that slot, so a caller
// opening files on several threads gets its own open's text.
std::shared_mutex g_open_mutex;

template <typename Open>
SNDFILE* open_libsndfile(Open open) {
    std::unique_lock lock(g_open_mutex);
    SNDFILE* sf = open();
    if (sf == nullptr) take_libsndfile_error();
    return sf;
}

// Reading opens, the bulk of a batch over many recordings, run side by side instead: the slot
// is only read under the exclusive lock, so an open that fails here is repeated alone there,
// where the slot holds its own text.  `open` must start afresh each time it is called.
template <typename Open>
SNDFILE* open_libsndfile_for_reading(Open open) {
    {
        std::shared_lock lock(g_open_mutex);
        if (SNDFILE* sf = open()) return sf;
    }
    return open_libsndfile(open);
}

bool valid(const KSNDFILE* f) { return f != nullptr && f->magic == kMagic; }

// Every call on an open file goes through here: it names who answers the call, so the error
// state that ksf_error reports afterwards is that call's, and turns exhausted memory into
// SFE_MALLOC_FAILED.
template <typename R, typename Fn>
R call(KSNDFILE& f, Owner owner, R failed, Fn&& fn) {
    f.errors.begin(owner);
    try {
        return fn();
    } catch (const std::bad_alloc&) {
        f.errors.fail(Fault::of(SFE_MALLOC_FAILED));
        return failed;
    }
}

KSNDFILE* fail_open(const Fault& fault) {
    set_last_error(fault);
    return nullptr;
}

// A file that libsndfile reads or writes alone, through the descriptor the layer checked.
// libsndfile closes a descriptor whose open fails even when told not to, so it gets a copy of
// its own to close.
KSNDFILE* open_plain(std::unique_ptr<KSNDFILE> f, int mode, SF_INFO* info) {
    const int own = fcntl(f->fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return fail_open(Fault::system(errno));
    f->sf = open_libsndfile([&] { return sf_open_fd(own, mode, info, SF_TRUE); });
    if (f->sf == nullptr) return nullptr;
    f->kind = Kind::Plain;
    f->mode = mode;
    f->info = *info;
    return f.release();
}

KSNDFILE* open_read(const char* path, SF_INFO* info) {
    auto f = std::make_unique<KSNDFILE>();
    if (Fault fault = open_regular(path, false, f->fd)) return fail_open(fault);

    FdSource src(f->fd);
    if (!is_riff_wave(src, nullptr)) return open_plain(std::move(f), SFM_READ, info);

    WavScan scan;
    if (int err = scan_wav(src, scan); err != SFE_NO_ERROR) return fail_open(Fault::of(err));
    f->view.fd = f->fd;
    f->view.set_segments(build_view(scan, src.length()));
    const SF_INFO given = *info;
    f->sf = open_libsndfile_for_reading([&] {
        *info = given;
        f->view.pos = 0;
        return sf_open_virtual(&ReadView::io, SFM_READ, info, &f->view);
    });
    if (f->sf == nullptr) return nullptr;
    f->kind = Kind::WavRead;
    f->mode = SFM_READ;
    f->info = *info;
    f->items = std::move(scan.items);
    f->file_marks = scan.marks;
    f->big_endian = scan.big_endian;
    f->data_declared = scan.data_declared;
    f->data_held = scan.data_held;
    f->log = std::move(scan.log);
    return f.release();
}

KSNDFILE* open_write(const char* path, SF_INFO* info) {
    auto f = std::make_unique<KSNDFILE>();
    const std::optional<WavCoding> coding = wav_coding_for(*info);
    if (!coding) {
        if (Fault fault = open_regular(path, true, f->fd)) return fail_open(fault);
        return open_plain(std::move(f), SFM_WRITE, info);
    }

    // libsndfile judges the format, with its own error texts, before the file is created.
    {
        NullSink sink;
        SF_INFO probe = *info;
        SNDFILE* check = open_libsndfile(
            [&] { return sf_open_virtual(&NullSink::io, SFM_WRITE, &probe, &sink); });
        if (check == nullptr) return nullptr;
        sf_close(check);
    }

    if (Fault fault = open_regular(path, true, f->fd)) return fail_open(fault);
    f->kind = Kind::WavWrite;
    f->mode = SFM_WRITE;
    f->info = *info;
    f->writer = std::make_unique<WavWriter>(f->fd, *coding, f->log, f->errors);

    SF_INFO raw{};
    raw.samplerate = info->samplerate;
    raw.channels = info->channels;
    raw.format = SF_FORMAT_RAW | coding->raw_subformat |
                 (coding->big_endian ? SF_ENDIAN_BIG : SF_ENDIAN_LITTLE);
    f->sf = open_libsndfile(
        [&] { return sf_open_virtual(&RawData::io, SFM_WRITE, &raw, &f->writer->data()); });
    if (f->sf == nullptr) return nullptr;
    if (Fault fault = f->writer->write_header(f->items)) return fail_open(fault);
    return f.release();
}

template <typename T, typename Write>
sf_count_t write_frames(KSNDFILE& f, const T* ptr, sf_count_t frames, Write write) {
    if (f.kind != Kind::WavWrite) return write(f.sf, ptr, frames);
    f.write_called = true;
    // The header in front of the first frames carries every station item set so far.
    if (f.writer->data().length == 0) {
        if (Fault fault = f.writer->write_header(f.items)) {
            f.errors.fail(fault);
            return 0;
        }
    }
    // A WAV cannot state more than 4 GiB: the frames that would pass it are refused, as a
    // file-size limit refuses them (EFBIG), rather than written behind sizes that wrap.
    const sf_count_t room = f.writer->frames_left();
    const bool full = frames > room;
    if (full) f.errors.fail(Fault::of(SFE_KIRVA_WAV_FULL));
    const sf_count_t n = full && room == 0 ? 0 : write(f.sf, ptr, std::min(frames, room));
    if (full) errno = EFBIG;
    // The frames are in the file whatever the header update gives; its failure stays in the
    // error state, as with libsndfile's own automatic update.
    if (f.auto_header) f.errors.fail(f.writer->write_header(f.items));
    return n;
}

}  // namespace

extern "C" KSNDFILE* ksf_open(const char* path, int mode, SF_INFO* info) {
    try {
        if (path == nullptr || info == nullptr) {
            return fail_open(
                Fault{SFE_KIRVA_BAD_OPEN, "Error : ksf_open needs a path and an SF_INFO."});
        }
        switch (mode) {
            case SFM_READ: return open_read(path, info);
            case SFM_WRITE: return open_write(path, info);
            case SFM_RDWR:
                return fail_open(
                    Fault{SFE_KIRVA_BAD_OPEN,
                          "Error : files are opened for reading or for writing, not both."});
            default: {
                // libsndfile refuses the mode with its own text.
                SNDFILE* sf = open_libsndfile([&] { return sf_open(path, mode, info); });
                if (sf != nullptr) sf_close(sf);
                return nullptr;
            }
        }
    } catch (const std::bad_alloc&) {
        return fail_open(Fault::of(SFE_MALLOC_FAILED));
    }
}

extern "C" int ksf_close(KSNDFILE* file) {
    if (!valid(file)) return sf_close(nullptr);
    std::unique_ptr<KSNDFILE> f(file);
    int err = SFE_NO_ERROR;
    if (f->sf != nullptr) {
        err = sf_close(f->sf);
        f->sf = nullptr;
    }
    if (f->kind == Kind::WavWrite) {
        try {
            if (Fault fault = f->writer->finish(f->items)) {
                if (fault.number == kSfeSystem) set_last_error(fault);
                err = fault.number;
            }
        } catch (const std::bad_alloc&) {
            err = SFE_MALLOC_FAILED;
        }
    }
    return err;
}

extern "C" sf_count_t ksf_readf_short(KSNDFILE* file, short* ptr, sf_count_t frames) {
    if (!valid(file)) return sf_readf_short(nullptr, ptr, frames);
    return call(*file, Owner::Libsndfile, sf_count_t{0},
                [&] { return sf_readf_short(file->sf, ptr, frames); });
}

extern "C" sf_count_t ksf_readf_double(KSNDFILE* file, double* ptr, sf_count_t frames) {
    if (!valid(file)) return sf_readf_double(nullptr, ptr, frames);
    return call(*file, Owner::Libsndfile, sf_count_t{0},
                [&] { return sf_readf_double(file->sf, ptr, frames); });
}

extern "C" sf_count_t ksf_writef_short(KSNDFILE* file, const short* ptr, sf_count_t frames) {
    if (!valid(file)) return sf_writef_short(nullptr, ptr, frames);
    return call(*file, Owner::Libsndfile, sf_count_t{0}, [&] {
        return write_frames(*file, ptr, frames, [](SNDFILE* sf, const short* p, sf_count_t n) {
            return sf_writef_short(sf, p, n);
        });
    });
}

extern "C" sf_count_t ksf_writef_double(KSNDFILE* file, const double* ptr, sf_count_t frames) {
    if (!valid(file)) return sf_writef_double(nullptr, ptr, frames);
    return call(*file, Owner::Libsndfile, sf_count_t{0}, [&] {
        return write_frames(*file, ptr, frames, [](SNDFILE* sf, const double* p, sf_count_t n) {
            return sf_writef_double(sf, p, n);
        });
    });
}

extern "C" sf_count_t ksf_seek(KSNDFILE* file, sf_count_t frames, int whence) {
    if (!valid(file)) return sf_seek(nullptr, frames, whence);
    return call(*file, Owner::Libsndfile, sf_count_t{-1},
                [&] { return sf_seek(file->sf, frames, whence); });
}

extern "C" int ksf_command(KSNDFILE* file, int command, void* data, int datasize) {
    if (!valid(file)) {
        int r = sf_command(nullptr, command, data, datasize);
        take_libsndfile_error();
        return r;
    }
    return call(*file, command_owner(*file, command, data, datasize), 0,
                [&] { return run_command(*file, command, data, datasize); });
}

extern "C" int ksf_error(KSNDFILE* file) {
    if (file == nullptr) return last_error_number();
    if (!valid(file)) return sf_error(nullptr);
    return file->errors.number(file->sf);
}

extern "C" const char* ksf_strerror(KSNDFILE* file) {
    if (file == nullptr) return last_error_text();
    if (!valid(file)) return "Not a valid SNDFILE* pointer.";
    return file->errors.text(file->sf);
}

extern "C" const char* ksf_log(KSNDFILE* file) {
    if (!valid(file)) return "";
    try {
        std::vector<char> own(64 * 1024, '\0');
        if (file->sf != nullptr)
            sf_command(file->sf, SFC_GET_LOG_INFO, own.data(), static_cast<int>(own.size()));
        file->log_out = file->log;
        file->log_out += own.data();
        return file->log_out.c_str();
    } catch (const std::bad_alloc&) {
        return "";
    }
}

extern "C" int ksf_get_extent(KSNDFILE* file, KSF_EXTENT* extent) {
    if (!valid(file) || extent == nullptr || file->kind != Kind::WavRead) return 0;
    extent->data_declared = file->data_declared;
    extent->data_held = file->data_held;
    extent->marks_held = file->file_marks ? static_cast<int64_t>(file->file_marks->entries) : -1;
    return 1;
}

extern "C" int ksf_set_header_rate(KSNDFILE* file, int rate) {
    if (!valid(file) || file->kind != Kind::WavWrite || rate <= 0) return SFE_BAD_COMMAND_PARAM;
    file->writer->set_rate(rate);
    return SFE_NO_ERROR;
}

extern "C" int ksf_sync(KSNDFILE* file) {
    if (!valid(file)) return SFE_BAD_COMMAND_PARAM;
    return call(*file, Owner::Layer, int{SFE_MALLOC_FAILED}, [&] {
        if (file->kind != Kind::WavWrite) {
            file->errors.fail(Fault::of(SFE_BAD_COMMAND_PARAM));
            return int{SFE_BAD_COMMAND_PARAM};
        }
        Fault fault = file->writer->sync(file->items);
        const int number = fault.number;
        file->errors.fail(fault);
        return number;
    });
}
