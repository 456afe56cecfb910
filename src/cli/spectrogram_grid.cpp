// The windows are transformed by the library (kirva_spectrogram_compute) in chunks of a few
// hundred overlapping windows, so the picture has the same Hamming window and scale as every
// other spectrogram of the project; a chunk's matrix is folded into the cells at once.
#include "spectrogram_grid.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace kirva_cli {

namespace {

// Matrix values per chunk handed to the library: about 2 MB of doubles.
constexpr int kChunkValues = 1 << 18;
// Power below this (about −300 dB) is drawn as the bottom of the scale.
constexpr double kTinyPower = 1e-30;

struct SpectrogramDeleter {
    void operator()(KirvaSpectrogram* s) const { kirva_free_spectrogram(s); }
};

// Sum of the library's symmetric Hamming window: the gain of a sine at a bin's centre.
double hamming_sum(int n) {
    if (n == 1) return 1.0;
    double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += 0.54 - 0.46 * std::cos(2.0 * M_PI * i / (n - 1));
    return sum;
}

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

SpectrogramGrid::SpectrogramGrid(const GridLayout& layout)
    : layout_(layout),
      columns_(layout.columns),
      rows_(layout.rows),
      hop_(layout.window - layout.overlap) {
    const int top_bin = layout.window / 2;
    const double df = layout.sample_rate / layout.window;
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
    }
    windows_in_column_.assign(static_cast<size_t>(columns_), 0);
    cells_.assign(static_cast<size_t>(rows_) * static_cast<size_t>(columns_), 0.0);

    chunk_windows_ = std::clamp(kChunkValues / (top_bin + 1), 1, 4096);
    pending_.resize(static_cast<size_t>(chunk_windows_ - 1) * static_cast<size_t>(hop_) +
                    static_cast<size_t>(layout.window));
    const double gain = hamming_sum(layout.window) / 2.0;
    scale_ = 1.0 / (gain * gain);
}

SpectrogramGrid::~SpectrogramGrid() = default;

bool SpectrogramGrid::transform(size_t n_samples, std::string* error) {
    KirvaError* failure = nullptr;
    std::unique_ptr<KirvaSpectrogram, SpectrogramDeleter> s(kirva_spectrogram_compute(
        pending_.data(), static_cast<int>(n_samples), layout_.window, layout_.overlap,
        layout_.sample_rate, &failure));
    if (!s) {
        *error = failure != nullptr && failure->message != nullptr ? failure->message
                                                                   : "the transform failed";
        if (failure != nullptr) kirva_free_error(failure);
        return false;
    }
    const int n_times = s->n_times;
    // The column of each window, from the frame at its centre.
    std::vector<int> column(static_cast<size_t>(n_times));
    for (int t = 0; t < n_times; ++t) {
        const int64_t centre = (n_windows_ + t) * hop_ + layout_.window / 2;
        const auto c = static_cast<int64_t>(static_cast<double>(centre) * columns_ /
                                            static_cast<double>(layout_.frames));
        column[static_cast<size_t>(t)] = static_cast<int>(std::clamp<int64_t>(c, 0, columns_ - 1));
        ++windows_in_column_[static_cast<size_t>(column[static_cast<size_t>(t)])];
    }
    const bool largest = layout_.aggregate == Aggregate::Max;
    for (int j = first_bin_; j <= last_bin_; ++j) {
        const double* magnitude = s->data + static_cast<size_t>(j) * static_cast<size_t>(n_times);
        double* cell = cells_.data() + static_cast<size_t>(row_of_bin_[static_cast<size_t>(j - first_bin_)]) *
                                           static_cast<size_t>(columns_);
        for (int t = 0; t < n_times; ++t) {
            const double power = magnitude[t] * magnitude[t];
            double& c = cell[column[static_cast<size_t>(t)]];
            c = largest ? std::max(c, power) : c + power;
        }
    }
    n_windows_ += n_times;
    return true;
}

bool SpectrogramGrid::add(const double* samples, size_t n, std::string* error) {
    const size_t consumed = static_cast<size_t>(chunk_windows_) * static_cast<size_t>(hop_);
    while (n > 0) {
        const size_t take = std::min(n, pending_.size() - pending_used_);
        std::memcpy(pending_.data() + pending_used_, samples, take * sizeof(double));
        pending_used_ += take;
        samples += take;
        n -= take;
        if (pending_used_ == pending_.size()) {
            if (!transform(pending_used_, error)) return false;
            // The next chunk's first window starts one hop after this chunk's last one.
            std::memmove(pending_.data(), pending_.data() + consumed,
                         (pending_used_ - consumed) * sizeof(double));
            pending_used_ -= consumed;
        }
    }
    return true;
}

bool SpectrogramGrid::finish(std::string* error) {
    if (pending_used_ >= static_cast<size_t>(layout_.window) && !transform(pending_used_, error))
        return false;
    pending_used_ = 0;
    if (n_windows_ == 0) {
        *error = "the stretch drawn is shorter than one window (" +
                 std::to_string(layout_.window) + " samples)";
        return false;
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const bool largest = layout_.aggregate == Aggregate::Max;
    for (int r = 0; r < rows_; ++r) {
        const int32_t bins = bins_in_row_[static_cast<size_t>(r)];
        double* cell = cells_.data() + static_cast<size_t>(r) * static_cast<size_t>(columns_);
        for (int c = 0; c < columns_; ++c) {
            const int32_t windows = windows_in_column_[static_cast<size_t>(c)];
            if (bins == 0 || windows == 0) {
                cell[c] = nan;
                continue;
            }
            const double power = largest ? cell[c] : cell[c] / (static_cast<double>(bins) * windows);
            cell[c] = 10.0 * std::log10(std::max(power * scale_, kTinyPower));
        }
    }
    // Rows between bins (a band of few bins on a tall picture) show their nearest bin.
    const std::vector<int> row_source = nearest_filled(bins_in_row_, rows_);
    for (int r = 0; r < rows_; ++r) {
        const int from = row_source[static_cast<size_t>(r)];
        if (from == r || from < 0) continue;
        std::copy_n(cells_.begin() + static_cast<long>(from) * columns_, columns_,
                    cells_.begin() + static_cast<long>(r) * columns_);
    }
    // Columns between window centres (few windows on a wide picture, or the edges) show the
    // nearest window, as far as a window reaches; beyond that the recording gave no data.
    const double columns_per_frame = static_cast<double>(columns_) / static_cast<double>(layout_.frames);
    const int reach = static_cast<int>(std::ceil(layout_.window * columns_per_frame / 2.0)) + 1;
    const std::vector<int> column_source = nearest_filled(windows_in_column_, reach);
    for (int c = 0; c < columns_; ++c) {
        const int from = column_source[static_cast<size_t>(c)];
        if (from == c) continue;
        for (int r = 0; r < rows_; ++r) {
            double* row = cells_.data() + static_cast<size_t>(r) * static_cast<size_t>(columns_);
            row[c] = from < 0 ? nan : row[from];
        }
    }
    return true;
}

}  // namespace kirva_cli
