// The drawing module's entry: the spectrogram and timing pictures behind plot_module.h.
#include "plot_module.h"

#include <optional>

#include "plot_canvas.h"
#include "spectrogram_grid.h"
#include "spectrogram_picture.h"
#include "timing_plot.h"

namespace kirva_cli {

namespace {

// Ties a canvas to a grid in a fixed order: the plot area is set at construction, start makes the
// grid, add fills it, finish closes it, write_png draws it; add, finish and write_png dereference
// grid_, so start must come first.
class Spectrogram final : public SpectrogramDrawing {
public:
    Spectrogram(int width, int height, const SpectrogramAxes& axes) : canvas_(width, height) {
        // With no canvas, area_ stays zero and make_spectrogram discards the object.
        if (canvas_.ok()) area_ = spectrogram_area(canvas_, axes);
    }
    bool ok() const { return canvas_.ok(); }

    Rect area() const override { return area_; }
    bool start(const GridLayout& layout) override {
        // emplace replaces any earlier grid, so a second start begins afresh.
        grid_.emplace(layout);
        return grid_->ok();
    }
    void add(const short* frames, size_t n_frames, int channel, int n_channels) override {
        grid_->add(frames, n_frames, channel, n_channels);
    }
    bool finish(std::string* error) override { return grid_->finish(error); }
    bool write_png(const SpectrogramAxes& axes, FILE* stream, std::string* error) override {
        draw_spectrogram(canvas_, area_, *grid_, axes);
        return canvas_.write_png(stream, error);
    }

private:
    Canvas canvas_;
    Rect area_;
    std::optional<SpectrogramGrid> grid_;
};

std::unique_ptr<SpectrogramDrawing> make_spectrogram(int width, int height,
                                                     const SpectrogramAxes& axes) {
    auto drawing = std::make_unique<Spectrogram>(width, height, axes);
    // A canvas that could not be had yields nullptr, as the header promises.
    if (!drawing->ok()) return nullptr;
    return drawing;
}

const PlotModule kModule{make_spectrogram, draw_timing_plot};

}  // namespace

}  // namespace kirva_cli

// C linkage and default visibility let the program find this by the name KIRVA_PLOT_MODULE_ENTRY;
// the returned address stays valid because kModule has static storage.
extern "C" __attribute__((visibility("default"))) const kirva_cli::PlotModule* kirva_plot_module() {
    return &kirva_cli::kModule;
}
