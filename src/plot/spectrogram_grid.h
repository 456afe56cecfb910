// The cells of a spectrogram picture, filled while a recording streams past: each column
// gathers the analysis windows whose centres fall in its stretch of time, each row the
// frequency bins in its band, so memory follows the picture's size, not the recording's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kirva.h"
#include "plot_memory.h"
#include "plot_types.h"

namespace kirva_cli {

class SpectrogramGrid {
public:
    explicit SpectrogramGrid(const GridLayout& layout);
    ~SpectrogramGrid();
    SpectrogramGrid(const SpectrogramGrid&) = delete;
    SpectrogramGrid& operator=(const SpectrogramGrid&) = delete;

    // False when FFTW could not plan the transform or its buffers could not be had.
    bool ok() const { return plan_ != nullptr && cells_ != nullptr; }

    // Feeds the next frames: channel `channel` (from 1) of `n_frames` interleaved frames of
    // `n_channels` 16-bit samples.
    void add(const short* frames, size_t n_frames, int channel, int n_channels);
    // Turns the cells into dB; false with *error set when not one window fitted.
    bool finish(std::string* error);

    // Cell (column, row), row 0 at f_lo: dB relative to a full-scale sine, or NaN where the
    // recording gave no data.
    double db(int column, int row) const { return cells_[index(column, row)]; }
    int columns() const { return columns_; }
    int rows() const { return rows_; }
    int64_t windows() const { return n_windows_; }
    // First and last frequency bin drawn.
    int first_bin() const { return first_bin_; }
    int last_bin() const { return last_bin_; }

private:
    // Cells are stored column by column: a window adds to one column's run of rows.
    size_t index(int column, int row) const {
        return static_cast<size_t>(column) * static_cast<size_t>(rows_) + static_cast<size_t>(row);
    }
    void transform_window(const float* samples);

    struct FftwFree {
        void operator()(void* p) const;
    };
    struct PlanDestroy {
        void operator()(void* plan) const;
    };

    GridLayout layout_;
    int columns_, rows_;
    int hop_;
    int first_bin_ = 0, last_bin_ = 0;
    double scale_;  // |X|² to power relative to a full-scale sine
    std::unique_ptr<float, FftwFree> input_;
    std::unique_ptr<float, FftwFree> output_;  // complex values, re and im in turn
    std::unique_ptr<void, PlanDestroy> plan_;
    std::vector<float> window_;
    std::vector<int> row_of_bin_;  // for bins first_bin_..last_bin_
    // Consecutive bins share a row (rows rise with the bin), so a window's powers reach the
    // cells as runs: bins [first, end) (counted from first_bin_) all go to `row`.
    struct Run {
        int row, first, end;
    };
    std::vector<Run> runs_;
    std::vector<float> power_;  // |X|² of the current window's bins, first_bin_..last_bin_
    std::vector<int32_t> bins_in_row_;
    std::vector<int32_t> windows_in_column_;
    // rows × columns: summed or largest power, at the end dB; single precision is plenty for
    // a colour and halves the picture's largest block.
    LargeBlock<float> cells_;
    std::vector<float> pending_;  // samples of windows not yet transformed
    size_t pending_used_ = 0;
    int64_t n_windows_ = 0;
};

}  // namespace kirva_cli
