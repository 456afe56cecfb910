/*
 * Implements the ring under one mutex: head_ and tail_ advance modulo the block count, and count_
 * counts blocks published but not yet released. Each side must pair its calls (free_block then
 * publish, filled_block then release), since publish and release advance the index without
 * checking it. A side sets its waits flag only while asleep, so the other side notifies only then,
 * and only once a batch is reached.
 */
#include "frame_ring.h"

#include <algorithm>

namespace kirva_cli {

FrameRing::FrameRing(size_t n_blocks, long block_frames, int channels)
    : blocks_(n_blocks), block_frames_(block_frames), batch_(std::max<size_t>(1, n_blocks / 4)) {
    for (FrameBlock& b : blocks_)
        b.samples.assign(static_cast<size_t>(block_frames) * static_cast<size_t>(channels), 0);
}

FrameBlock* FrameRing::free_block(bool wait) {
    std::unique_lock lock(mutex_);
    if (wait && count_ == blocks_.size()) {
        capture_waits_ = true;
        freed_.wait(lock, [&] { return count_ < blocks_.size(); });
        capture_waits_ = false;
    }
    // Reached full only without `wait`; after a wait the predicate guarantees a free block.
    if (count_ == blocks_.size()) return nullptr;
    FrameBlock* b = &blocks_[head_];
    b->frames = 0;
    b->lost_before = 0;
    b->overrun = false;
    b->rotate = false;
    b->end = false;
    return b;
}

void FrameRing::publish() {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        // Sticky, so a writer waiting for a batch still wakes for a short final run.
        ended_ = ended_ || blocks_[head_].end;
        head_ = (head_ + 1) % blocks_.size();
        ++count_;
        wake = writer_waits_ && (count_ >= batch_ || ended_);
    }
    if (wake) filled_.notify_one();
}

FrameBlock* FrameRing::filled_block(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (count_ == 0) {
        writer_waits_ = true;
        filled_.wait_for(lock, timeout, [&] { return count_ >= batch_ || ended_; });
        writer_waits_ = false;
    }
    // A timeout can still leave one or more blocks, which are returned without waiting for the
    // rest of a batch.
    if (count_ == 0) return nullptr;
    return &blocks_[tail_];
}

void FrameRing::release() {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        tail_ = (tail_ + 1) % blocks_.size();
        --count_;
        wake = capture_waits_ && blocks_.size() - count_ >= batch_;
    }
    if (wake) freed_.notify_one();
}

}  // namespace kirva_cli
