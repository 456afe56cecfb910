/*
 * Supplies three sets of libsndfile virtual I/O callbacks over a file descriptor, each keeping its
 * own position. ReadView shows a list of segments as one stream, taking file bytes through a
 * read-ahead buffer and held bytes from memory, and it refuses writes. RawData maps a window of
 * the file that starts at `offset`, and a short write there keeps only whole frames. NullSink
 * counts written bytes without storing them. All three share seek_to.
 */
#include "views.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "file_io.h"

namespace kirva::sndfile {

namespace {

// SEEK_SET, and any whence other than SEEK_CUR or SEEK_END, counts from 0, and seeking past the
// end is allowed. Example: pos 100 with SEEK_CUR -150 gives -1 and leaves pos at 100.
sf_count_t seek_to(sf_count_t& pos, sf_count_t length, sf_count_t offset, int whence) {
    sf_count_t base = whence == SEEK_CUR ? pos : whence == SEEK_END ? length : 0;
    if (base + offset < 0) return -1;
    pos = base + offset;
    return pos;
}

sf_count_t no_write(const void*, sf_count_t, void*) { return 0; }

// ---- ReadView

ReadView& view_of(void* user) { return *static_cast<ReadView*>(user); }

// A request at least as large as the buffer goes straight to pread. A smaller one that is not
// wholly inside the buffered block refills the buffer from its own offset. Near the end of the
// file it gives fewer than n bytes, and 0 past the end.
ssize_t read_file(ReadView& v, uint8_t* out, sf_count_t n, sf_count_t offset) {
    const auto block = static_cast<sf_count_t>(v.ahead.size());
    if (n >= block) return pread(v.fd, out, static_cast<size_t>(n), offset);
    if (offset < v.ahead_offset || offset + n > v.ahead_offset + v.ahead_length) {
        ssize_t got = pread(v.fd, v.ahead.data(), v.ahead.size(), offset);
        if (got < 0) return got;
        v.ahead_offset = offset;
        v.ahead_length = got;
    }
    const sf_count_t available = std::min(n, v.ahead_offset + v.ahead_length - offset);
    if (available <= 0) return 0;
    std::memcpy(out, v.ahead.data() + (offset - v.ahead_offset), static_cast<size_t>(available));
    return available;
}

sf_count_t view_filelen(void* user) { return view_of(user).length; }

sf_count_t view_seek(sf_count_t offset, int whence, void* user) {
    ReadView& v = view_of(user);
    return seek_to(v.pos, v.length, offset, whence);
}

// The segments must lie end to end in view order. Then upper_bound finds the segment that holds
// pos, and `inside` is 0 for every segment after the first.
sf_count_t view_read(void* ptr, sf_count_t count, void* user) {
    ReadView& v = view_of(user);
    auto* out = static_cast<uint8_t*>(ptr);
    sf_count_t done = 0;
    // The first segment that ends after the position.
    auto seg = std::upper_bound(
        v.segments.begin(), v.segments.end(), v.pos,
        [](sf_count_t pos, const ViewSegment& s) { return pos < s.view_offset + s.length; });
    for (; seg != v.segments.end() && done < count; ++seg) {
        const sf_count_t inside = v.pos - seg->view_offset;
        const sf_count_t n = std::min(count - done, seg->length - inside);
        if (seg->file_offset < 0) {
            std::memcpy(out + done, seg->held.data() + inside, static_cast<size_t>(n));
            done += n;
            v.pos += n;
            continue;
        }
        const ssize_t got = read_file(v, out + done, n, seg->file_offset + inside);
        // A short or failed file read ends the call, so libsndfile sees a short count rather than
        // skipped bytes.
        if (got <= 0) break;
        done += got;
        v.pos += got;
        if (got < n) break;
    }
    return done;
}

sf_count_t view_tell(void* user) { return view_of(user).pos; }

// ---- RawData

RawData& raw_of(void* user) { return *static_cast<RawData*>(user); }

sf_count_t raw_filelen(void* user) { return raw_of(user).length; }

sf_count_t raw_seek(sf_count_t offset, int whence, void* user) {
    RawData& r = raw_of(user);
    return seek_to(r.pos, r.length, offset, whence);
}

sf_count_t raw_read(void* ptr, sf_count_t count, void* user) {
    RawData& r = raw_of(user);
    // Reads are bounded by the window's length, so nothing past the window is returned; an error
    // or end of file gives 0 and leaves pos where it was.
    const sf_count_t n = std::clamp<sf_count_t>(r.length - r.pos, 0, count);
    const ssize_t got = n > 0 ? pread(r.fd, ptr, static_cast<size_t>(n), r.offset + r.pos) : 0;
    if (got <= 0) return 0;
    r.pos += got;
    return got;
}

sf_count_t raw_write(const void* ptr, sf_count_t count, void* user) {
    RawData& r = raw_of(user);
    const size_t landed = pwrite_some(r.fd, ptr, static_cast<size_t>(count), r.offset + r.pos);
    if (landed == static_cast<size_t>(count)) {
        r.pos += count;
        r.length = std::max(r.length, r.pos);
        return count;
    }
    // The frames that landed whole are kept and reported; a frame cut short is no frame, and
    // the next write starts where it began.  libsndfile counts a call's frames from the bytes
    // reported, so its count agrees, also when the cut frame began in an earlier piece.
    if (r.errors != nullptr) r.errors->fail(Fault::system(errno));
    // Example with block_align 4, pos 8 and 6 of 12 bytes landed: end is 14, whole is 12, 4 bytes
    // are reported and pos becomes 12. With pos 10 and 1 byte landed, whole is 8, 0 is reported
    // and pos goes back to 8.
    const sf_count_t end = r.pos + static_cast<sf_count_t>(landed);
    const sf_count_t whole = end - end % r.block_align;
    const sf_count_t reported = std::max<sf_count_t>(0, whole - r.pos);
    r.pos = whole;
    r.length = std::max(r.length - r.length % r.block_align, whole);
    return reported;
}

sf_count_t raw_tell(void* user) { return raw_of(user).pos; }

// ---- NullSink

NullSink& sink_of(void* user) { return *static_cast<NullSink*>(user); }
sf_count_t null_filelen(void* user) { return sink_of(user).length; }
sf_count_t null_seek(sf_count_t offset, int whence, void* user) {
    NullSink& n = sink_of(user);
    return seek_to(n.pos, n.length, offset, whence);
}
sf_count_t null_read(void*, sf_count_t, void*) { return 0; }
// Nothing is kept, but pos and length advance as for a real file; every read gives 0.
sf_count_t null_write(const void*, sf_count_t count, void* user) {
    NullSink& n = sink_of(user);
    n.pos += count;
    n.length = std::max(n.length, n.pos);
    return count;
}
sf_count_t null_tell(void* user) { return sink_of(user).pos; }

}  // namespace

// The position is not reset here.
void ReadView::set_segments(std::vector<ViewSegment> s) {
    segments = std::move(s);
    length = segments.empty() ? 0 : segments.back().view_offset + segments.back().length;
}

// Each callback casts the user pointer to its own type, so the pointer passed with a table must be
// an object of that table's class.
SF_VIRTUAL_IO ReadView::io = {view_filelen, view_seek, view_read, no_write, view_tell};
SF_VIRTUAL_IO RawData::io = {raw_filelen, raw_seek, raw_read, raw_write, raw_tell};
SF_VIRTUAL_IO NullSink::io = {null_filelen, null_seek, null_read, null_write, null_tell};

}  // namespace kirva::sndfile
