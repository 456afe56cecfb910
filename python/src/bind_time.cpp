// Calendar time: kirva_mktime and kirva_format_time.
#include <string>
#include <vector>

#include "binding_common.h"

namespace kirva_python {

namespace {

// The code treats -1 from kirva_mktime as a failed conversion and raises ValueError instead of
// returning it.
KirvaTime make_time(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                    int32_t second, int32_t microsecond) {
    const KirvaTime t = kirva_mktime(year, month, day, hour, minute, second, microsecond);
    if (t == -1) throw py::value_error("the calendar time cannot be converted");
    return t;
}

std::string format_time(KirvaTime t, const std::string& pattern) {
    // A NUL byte inside would end the C string early, so the library would see only part of the
    // pattern.
    if (pattern.find('\0') != std::string::npos)
        throw py::value_error("the pattern contains a NUL byte");
    // No directive writes more than three times its own length ("%u" gives six digits).
    std::vector<char> text(pattern.size() * 3 + 1);
    // A 20-byte pattern gets a 61-byte buffer. A null answer means the time or the pattern was
    // refused, and the message lists what is accepted.
    if (kirva_format_time(text.data(), pattern.c_str(), t) == nullptr)
        throw py::value_error("the time cannot be formatted with " + pattern +
                              " (years 0 to 9999; directives %Y %M %D %h %m %s %u %%)");
    // The string is built up to the terminator the library wrote, not the whole buffer.
    return text.data();
}

}  // namespace

void bind_time(py::module_& m) {
    m.def("mktime", &make_time, py::arg("year"), py::arg("month"), py::arg("day"), py::arg("hour"),
          py::arg("minute"), py::arg("second"), py::arg("microsecond"),
          "UTC calendar time to microseconds since 1970 (out-of-range fields normalised).");
    m.def("format_time", &format_time, py::arg("time"), py::arg("pattern"),
          "Microseconds since 1970 as text following the pattern.");
}

}  // namespace kirva_python
