// The cells of a spectrogram picture, filled while a recording streams past: each column
// gathers the analysis windows whose centres fall in its stretch of time, each row the
// frequency bins in its band, so memory follows the picture's size, not the recording's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kirva.h"

namespace kirva_cli {

enum class Aggregate { Mean, Max };

struct GridLayout {
    int window = 1024;          // FFT length, samples
    int overlap = 512;          // samples shared by consecutive windows
    double sample_rate = 0.0;   // Hz
    int64_t frames = 0;         // frames in the stretch drawn
    int columns = 0, rows = 0;  // cells of the picture
    double f_lo = 0.0, f_hi = 0.0;  // audio frequencies at the bottom and top edge, Hz
    Aggregate aggregate = Aggregate::Mean;
};

class SpectrogramGrid {
public:
    explicit SpectrogramGrid(const GridLayout& layout);
    ~SpectrogramGrid();
    SpectrogramGrid(const SpectrogramGrid&) = delete;
    SpectrogramGrid& operator=(const SpectrogramGrid&) = delete;

    // Feeds the next samples of the channel (full scale ±1); false with *error set when the
    // transform fails.
    bool add(const double* samples, size_t n, std::string* error);
    // Transforms what is left, then turns the cells into dB; false when not one window fits.
    bool finish(std::string* error);

    // Cell (column, row), row 0 at f_lo: dB relative to a full-scale sine, or NaN where the
    // recording gave no data.
    double db(int column, int row) const {
        return cells_[static_cast<size_t>(row) * static_cast<size_t>(columns_) +
                      static_cast<size_t>(column)];
    }
    int columns() const { return columns_; }
    int rows() const { return rows_; }
    int64_t windows() const { return n_windows_; }
    // First and last frequency bin drawn.
    int first_bin() const { return first_bin_; }
    int last_bin() const { return last_bin_; }

private:
    bool transform(size_t n_samples, std::string* error);

    GridLayout layout_;
    int columns_, rows_;
    int hop_;
    int first_bin_ = 0, last_bin_ = 0;
    int chunk_windows_;
    double scale_;                    // |X|² to power relative to a full-scale sine
    std::vector<int> row_of_bin_;     // for bins first_bin_..last_bin_
    std::vector<int32_t> bins_in_row_;
    std::vector<int32_t> windows_in_column_;
    std::vector<double> cells_;       // rows × columns: summed or largest power, at the end dB
    std::vector<double> pending_;     // samples not yet transformed
    size_t pending_used_ = 0;
    int64_t n_windows_ = 0;
};

}  // namespace kirva_cli
