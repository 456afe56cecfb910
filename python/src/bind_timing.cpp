// The timing fit over a PPS table (kirva_fit_pps) and the nominal rate (kirva_nominal_rate).
#include <vector>

#include "binding_common.h"
#include "recording_file.h"

namespace kirva_python {

namespace {

// Runs the extended PPS fit on a checked marks array and returns every fit figure, the steps, and
// the residuals and flags for each mark as one dict.
py::dict fit(const py::array& marks, double nominal_rate) {
    // Anything that is not a contiguous 1-D array of 16-byte records is rejected here, before the
    // library sees it.
    const KirvaPPS* table = checked_marks(marks, "marks");
    const py::ssize_t n = marks.shape(0);
    py::array_t<double> residuals(n);
    py::array_t<uint8_t> flags(n);
    KirvaTimingFitExt ext{};
    KirvaError* error = nullptr;
    int status = 0;
    {
        // The GIL is released for the fit; only C buffers are touched inside.
        py::gil_scoped_release release;
        // With zero marks, null pointers are passed instead of the empty arrays' data. Any refusal
        // comes back through status and error.
        status = kirva_fit_pps_ext(n > 0 ? table : nullptr, n, nominal_rate, &ext,
                                   n > 0 ? residuals.mutable_data() : nullptr,
                                   n > 0 ? flags.mutable_data() : nullptr, &error);
    }
    // The error record's text is taken, or the fallback when there is none, and raised as
    // ValueError rather than KirvaError.
    if (status != 0) {
        throw py::value_error(
            kirva_recording::take_error_text(error, "The marks cannot be fitted"));
    }
    const KirvaTimingFit& result = ext.fit;
    py::list steps;
    // ext.n_steps bounds the loop over ext.steps; each step becomes a (position, time, seconds)
    // tuple.
    for (KirvaCount k = 0; k < ext.n_steps; ++k)
        steps.append(
            py::make_tuple(ext.steps[k].position, ext.steps[k].time, ext.steps[k].seconds));
    py::dict out;
    out["sample_rate"] = result.sample_rate;
    out["nominal_rate"] = result.nominal_rate;
    out["ppm"] = result.ppm;
    out["start"] = result.start;
    out["residual_rms"] = result.residual_rms;
    out["residual_max"] = result.residual_max;
    out["n_marks"] = result.n_marks;
    out["n_used"] = result.n_used;
    out["n_outliers"] = result.n_outliers;
    out["n_out_of_order"] = result.n_out_of_order;
    out["n_missing"] = result.n_missing;
    out["sample_rate_stderr"] = ext.sample_rate_stderr;
    out["ppm_stderr"] = ext.ppm_stderr;
    out["start_stderr"] = ext.start_stderr;
    out["steps"] = steps;
    out["n_rival"] = ext.n_rival;
    // residuals and flags keep one entry per input mark; for zero marks they are empty arrays.
    out["residuals"] = residuals;
    out["flags"] = flags;
    return out;
}

}  // namespace

void bind_timing(py::module_& m) {
    m.def("fit_pps", &fit, py::arg("marks"), py::arg("nominal_rate"),
          "Least-squares timing fit over PPS marks (low level; use kirva.fit_pps).");
    m.def("nominal_rate", &kirva_nominal_rate, py::arg("stated_rate"),
          "The standard sound-card rate within 0.1 % of stated_rate, or stated_rate itself.");
    // Mark classes are exposed as plain ints.
    m.attr("MARK_USED") = int{KIRVA_MARK_USED};
    m.attr("MARK_OUTLIER") = int{KIRVA_MARK_OUTLIER};
    m.attr("MARK_OUT_OF_ORDER") = int{KIRVA_MARK_OUT_OF_ORDER};
}

}  // namespace kirva_python
