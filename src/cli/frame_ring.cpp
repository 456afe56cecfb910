/*
 * Passes sample blocks between a filling side and a consuming side through a fixed ring allocated
 * once. The filler calls free_block, fills it, then publish; the consumer calls filled_block,
 * reads it, then release. count_ counts filled blocks, head_ and tail_ step round the ring under
 * one mutex, and two condition variables wake each side.
 */
#include "frame_ring.h"

namespace kirva_cli {

FrameRing::FrameRing(size_t n_blocks, long block_frames, int channels)
    : blocks_(n_blocks), block_frames_(block_frames) {
    for (FrameBlock& b : blocks_)
        b.samples.assign(static_cast<size_t>(block_frames) * static_cast<size_t>(channels), 0);
}

FrameBlock* FrameRing::free_block(bool wait) {
    std::unique_lock lock(mutex_);
    // Without waiting, a full ring returns null instead of blocking.
    if (wait) freed_.wait(lock, [&] { return count_ < blocks_.size(); });
    if (count_ == blocks_.size()) return nullptr;
    FrameBlock* b = &blocks_[head_];
    // Only the block's bookkeeping is reset; its samples keep the previous contents until
    // overwritten.
    b->frames = 0;
    b->lost_before = 0;
    b->overrun = false;
    b->rotate = false;
    b->end = false;
    return b;
}

void FrameRing::publish() {
    {
        std::lock_guard lock(mutex_);
        head_ = (head_ + 1) % blocks_.size();
        ++count_;
    }
    filled_.notify_one();
}

FrameBlock* FrameRing::filled_block(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Null when no block was filled within the timeout.
    if (!filled_.wait_for(lock, timeout, [&] { return count_ > 0; })) return nullptr;
    return &blocks_[tail_];
}

void FrameRing::release() {
    {
        std::lock_guard lock(mutex_);
        tail_ = (tail_ + 1) % blocks_.size();
        --count_;
    }
    freed_.notify_one();
}

}  // namespace kirva_cli
