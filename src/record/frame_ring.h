// The bounded buffer between the recorder's capture thread and its writer: a fixed set of
// blocks of interleaved frames, allocated once.  The capture thread fills a free block and
// publishes it; the writer takes the oldest published block and gives it back.  When no
// block is free the capture thread does not wait (a sound card cannot): it reads into a block
// of its own and counts those frames as lost, and the next published block carries the count.
// A side that waits is woken for a batch of blocks, not for each one: a writer that caught up
// sleeps until a quarter of the ring is filled (or the last block comes, or its timeout ends),
// and a capture thread that found the ring full until a quarter of it is free again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace kirva_cli {

struct FrameBlock {
    std::vector<short> samples;  // capacity frames * channels
    long frames = 0;             // frames in this block
    int64_t lost_before = 0;     // frames lost between the previous block and this one
    bool overrun = false;        // lost by the device, not for want of a free block
    bool rotate = false;         // start a new file with this block (SIGHUP)
    bool end = false;            // no block follows
};

class FrameRing {
public:
    FrameRing(size_t n_blocks, long block_frames, int channels);
    FrameRing(const FrameRing&) = delete;
    FrameRing& operator=(const FrameRing&) = delete;

    long block_frames() const { return block_frames_; }

    // Capture side.  A free block to fill, or nullptr when every block waits for the writer;
    // with `wait` it waits for one instead (a source that can wait, such as a file).
    FrameBlock* free_block(bool wait);
    void publish();  // the block from free_block() is filled

    // Writer side.  The oldest filled block, or nullptr when none came within `timeout`; when
    // none is ready it waits for a batch, the last block or the timeout, whichever comes first.
    FrameBlock* filled_block(std::chrono::milliseconds timeout);
    void release();  // the block from filled_block() is done

private:
    std::mutex mutex_;
    std::condition_variable filled_;
    std::condition_variable freed_;
    std::vector<FrameBlock> blocks_;
    long block_frames_;
    size_t batch_;                // blocks filled or freed that wake a waiting side
    size_t head_ = 0;             // next block to fill
    size_t tail_ = 0;             // next block to write
    size_t count_ = 0;            // filled blocks
    bool ended_ = false;          // the block marked `end` is published
    bool writer_waits_ = false;   // the writer sleeps on filled_
    bool capture_waits_ = false;  // the capture thread sleeps on freed_
};

}  // namespace kirva_cli
