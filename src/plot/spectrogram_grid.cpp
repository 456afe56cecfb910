// The windows are transformed here with FFTW directly rather than by the library's
// kirva_spectrogram_compute: that call returns a whole matrix of magnitudes, so streaming
// through it means planning, allocating and computing the window again for every chunk and
// squaring magnitudes that were just square-rooted, which made the picture slower than sox's.
// The transform is the library's all the same (the symmetric Hamming window with the same
// constant, the unnormalised r2c transform), in single precision, enough for a colour.
#include "spectrogram_grid.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace kirva_cli {

namespace {

// The library's window constant, kept as written so both spectrograms agree.
constexpr double kTwoPi = 6.28318530717958;
// Power below this (−300 dB) is drawn as the bottom of the scale.
constexpr double kTinyPower = 1e-30;
// Samples gathered before windows are cut from them.
constexpr size_t kPendingExtra = 1 << 16;

// For each empty entry (count 0), the index of the nearest filled one within `reach`, or -1.
std::vector<int> nearest_filled(const std::vector<int32_t>& count, int reach) {
    const int n = static_cast<int>(count.size());
    std::vector<int> source(static_cast<size_t>(n), -1);
    int last = -1;
    for (int i = 0; i < n; ++i) {
        if (count[static_cast<size_t>(i)] > 0) last = i;
        source[static_cast<size_t>(i)] = last;
    }
    int next = -1;
    for (int i = n - 1; i >= 0; --i) {
        if (count[static_cast<size_t>(i)] > 0) next = i;
        int& s = source[static_cast<size_t>(i)];
        if (next >= 0 && (s < 0 || next - i < i - s)) s = next;
        if (s >= 0 && std::abs(s - i) > reach) s = -1;
    }
    return source;
}

}  // namespace

void SpectrogramGrid::FftwFree::operator()(void* p) const { fftwf_free(p); }
void SpectrogramGrid::PlanDestroy::operator()(void* plan) const {
    fftwf_destroy_plan(static_cast<fftwf_plan>(plan));
}

SpectrogramGrid::SpectrogramGrid(const GridLayout& layout)
    : layout_(layout),
      columns_(layout.columns),
      rows_(layout.rows),
      hop_(layout.window - layout.overlap) {
    const int n = layout.window;
    const int top_bin = n / 2;
    const double df = layout.sample_rate / n;
    first_bin_ = std::clamp(static_cast<int>(std::ceil(layout.f_lo / df - 1e-9)), 0, top_bin);
    last_bin_ = std::clamp(static_cast<int>(std::floor(layout.f_hi / df + 1e-9)), 0, top_bin);
    if (last_bin_ < first_bin_) {
        // A band narrower than a bin shows the bin nearest to its middle.
        first_bin_ = last_bin_ = std::clamp(
            static_cast<int>(std::lround((layout.f_lo + layout.f_hi) / 2 / df)), 0, top_bin);
    }
    const double span = layout.f_hi - layout.f_lo;
    bins_in_row_.assign(static_cast<size_t>(rows_), 0);
    for (int j = first_bin_; j <= last_bin_; ++j) {
        const double place = span > 0 ? (j * df - layout.f_lo) / span : 0.5;
        const int row = std::clamp(static_cast<int>(std::floor(place * rows_)), 0, rows_ - 1);
        row_of_bin_.push_back(row);
        ++bins_in_row_[static_cast<size_t>(row)];
        const int bin = j - first_bin_;
        if (runs_.empty() || runs_.back().row != row)
            runs_.push_back({row, bin, bin + 1});
        else
            runs_.back().end = bin + 1;
    }
    power_.resize(static_cast<size_t>(last_bin_ - first_bin_ + 1));
    windows_in_column_.assign(static_cast<size_t>(columns_), 0);
    cells_ = large_block<float>(static_cast<size_t>(rows_) * static_cast<size_t>(columns_));
    pending_.resize(static_cast<size_t>(n) + kPendingExtra);

    window_.resize(static_cast<size_t>(n));
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        const double w = n == 1 ? 1.0 : 0.54 - 0.46 * std::cos(i * kTwoPi / (n - 1));
        window_[static_cast<size_t>(i)] = static_cast<float>(w);
        sum += w;
    }
    // A full-scale sine at a bin's centre gives |X| = sum / 2: that is 0 dB.
    scale_ = 4.0 / (sum * sum);

    input_.reset(fftwf_alloc_real(static_cast<size_t>(n)));
    output_.reset(reinterpret_cast<float*>(fftwf_alloc_complex(static_cast<size_t>(top_bin + 1))));
    if (input_ && output_)
        plan_.reset(fftwf_plan_dft_r2c_1d(
            n, input_.get(), reinterpret_cast<fftwf_complex*>(output_.get()), FFTW_ESTIMATE));
}

SpectrogramGrid::~SpectrogramGrid() = default;

void SpectrogramGrid::transform_window(const float* samples) {
    // Plain element-wise loops that the compiler turns into packed instructions (this file is
    // built with the full vectoriser cost model); each value is computed as before.
    float* __restrict in = input_.get();
    const float* __restrict w = window_.data();
    const float* __restrict x = samples;
    const int n = layout_.window;
    for (int m = 0; m < n; ++m) in[m] = w[m] * x[m];
    fftwf_execute(static_cast<fftwf_plan>(plan_.get()));

    // The window's column, from the frame at its centre.
    const int64_t centre = n_windows_ * hop_ + layout_.window / 2;
    const auto c = static_cast<int64_t>(static_cast<double>(centre) * columns_ /
                                        static_cast<double>(layout_.frames));
    const int column = static_cast<int>(std::clamp<int64_t>(c, 0, columns_ - 1));
    ++windows_in_column_[static_cast<size_t>(column)];
    ++n_windows_;

    const float* __restrict out = output_.get() + 2 * static_cast<size_t>(first_bin_);
    float* __restrict power = power_.data();
    const int n_bins = static_cast<int>(power_.size());
    for (int j = 0; j < n_bins; ++j)
        power[j] = out[2 * j] * out[2 * j] + out[2 * j + 1] * out[2 * j + 1];

    float* cell = cells_.get() + index(column, 0);
    const bool largest = layout_.aggregate == Aggregate::Max;
    if (runs_.size() == power_.size()) {
        // No two bins share a row (a picture as tall as the band's bins or taller): one update
        // per bin, none waiting for another.
        const int* row = row_of_bin_.data();
        if (largest) {
            for (int j = 0; j < n_bins; ++j) cell[row[j]] = std::max(cell[row[j]], power[j]);
        } else {
            for (int j = 0; j < n_bins; ++j) cell[row[j]] += power[j];
        }
        return;
    }
    // Each row's bins in bin order, kept in a register: the same additions (or comparisons)
    // in the same order as one cell update per bin, without a store and reload between them.
    if (largest) {
        for (const Run& run : runs_) {
            float value = cell[run.row];
            for (int j = run.first; j < run.end; ++j) value = std::max(value, power[j]);
            cell[run.row] = value;
        }
    } else {
        for (const Run& run : runs_) {
            float sum = cell[run.row];
            for (int j = run.first; j < run.end; ++j) sum += power[j];
            cell[run.row] = sum;
        }
    }
}

void SpectrogramGrid::add(const short* frames, size_t n_frames, int channel, int n_channels) {
    const size_t n = static_cast<size_t>(layout_.window);
    const size_t hop = static_cast<size_t>(hop_);
    const short* sample = frames + (channel - 1);
    while (n_frames > 0) {
        const size_t take = std::min(n_frames, pending_.size() - pending_used_);
        float* to = pending_.data() + pending_used_;
        for (size_t i = 0; i < take; ++i, sample += n_channels)
            to[i] = static_cast<float>(*sample) * (1.0f / 32768.0f);
        pending_used_ += take;
        n_frames -= take;
        // Cut every whole window, then keep what the next window still needs.
        size_t start = 0;
        for (; start + n <= pending_used_; start += hop) transform_window(pending_.data() + start);
        start = std::min(start, pending_used_);
        std::memmove(pending_.data(), pending_.data() + start,
                     (pending_used_ - start) * sizeof(float));
        pending_used_ -= start;
    }
}

bool SpectrogramGrid::finish(std::string* error) {
    if (n_windows_ == 0) {
        *error = "the stretch drawn is shorter than one window (" + std::to_string(layout_.window) +
                 " samples)";
        return false;
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const bool largest = layout_.aggregate == Aggregate::Max;
    for (int c = 0; c < columns_; ++c) {
        const int32_t windows = windows_in_column_[static_cast<size_t>(c)];
        float* cell = cells_.get() + index(c, 0);
        for (int r = 0; r < rows_; ++r) {
            const int32_t bins = bins_in_row_[static_cast<size_t>(r)];
            if (bins == 0 || windows == 0) {
                cell[r] = nan;
                continue;
            }
            const double power =
                largest ? cell[r] : cell[r] / (static_cast<double>(bins) * windows);
            // 10 log10 by way of the faster single-precision log2.
            cell[r] = 3.0103f * std::log2(static_cast<float>(std::max(power * scale_, kTinyPower)));
        }
    }
    // Rows between bins (a band of few bins on a tall picture) show their nearest bin.
    const std::vector<int> row_source = nearest_filled(bins_in_row_, rows_);
    for (int c = 0; c < columns_; ++c) {
        float* cell = cells_.get() + index(c, 0);
        for (int r = 0; r < rows_; ++r) {
            const int from = row_source[static_cast<size_t>(r)];
            if (from != r && from >= 0) cell[r] = cell[from];
        }
    }
    // Columns between window centres (few windows on a wide picture, or the edges) show the
    // nearest window, as far as a window reaches; beyond that the recording gave no data.
    const double columns_per_frame =
        static_cast<double>(columns_) / static_cast<double>(layout_.frames);
    const int reach = static_cast<int>(std::ceil(layout_.window * columns_per_frame / 2.0)) + 1;
    const std::vector<int> column_source = nearest_filled(windows_in_column_, reach);
    for (int c = 0; c < columns_; ++c) {
        const int from = column_source[static_cast<size_t>(c)];
        if (from == c) continue;
        float* cell = cells_.get() + index(c, 0);
        if (from < 0)
            std::fill_n(cell, rows_, nan);
        else
            std::copy_n(cells_.get() + index(from, 0), rows_, cell);
    }
    return true;
}

}  // namespace kirva_cli
