// The drawing half of the toolbox (cairo, libpng, FreeType, FFTW) lives in a module that the
// program loads when a subcommand draws, so that the others start without those libraries.
// Both sides are built together from these headers; the module is never unloaded.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

#include "plot_types.h"

namespace kirva_cli {

// A spectrogram picture being made: its plot area is fixed by the canvas and the axes, its
// cells fill while the recording streams past, then it is drawn and encoded once.
class SpectrogramDrawing {
public:
    virtual ~SpectrogramDrawing() = default;
    // The area left for the cells inside the titles and axes.
    virtual Rect area() const = 0;
    // Sets up the transform; false when FFTW cannot plan it or its memory cannot be had.
    virtual bool start(const GridLayout& layout) = 0;
    // Channel `channel` (from 1) of `n_frames` interleaved frames of `n_channels` samples.
    virtual void add(const short* frames, size_t n_frames, int channel, int n_channels) = 0;
    // Ends the stream; false with *error set when not one window fitted.
    virtual bool finish(std::string* error) = 0;
    // Draws the cells with `axes` (title and subtitle final) and encodes the PNG into `stream`.
    virtual bool write_png(const SpectrogramAxes& axes, FILE* stream, std::string* error) = 0;
};

struct PlotModule {
    // A picture of width × height pixels; nullptr when a canvas that size cannot be had.
    std::unique_ptr<SpectrogramDrawing> (*spectrogram)(int width, int height,
                                                       const SpectrogramAxes& axes);
    bool (*timing_plot)(const TimingPlot& plot, FILE* stream, std::string* error);
};

}  // namespace kirva_cli

// The module's one entry point.
#define KIRVA_PLOT_MODULE_ENTRY "kirva_plot_module"
extern "C" const kirva_cli::PlotModule* kirva_plot_module();
