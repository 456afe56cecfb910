/*
 * Joins the library's reason for refusing a timing fit onto a fixed prefix, lowering a leading
 * capital so the reason reads as the rest of one sentence.
 */
#include "timing_refusal.h"

#include <cctype>

#include "recording_file.h"

namespace kirva_cli {

// A reason that starts "Too few marks" becomes "too few marks", but "PPS lost" keeps its capital
// because its second letter is not lower case.
std::string untrustworthy_fit_message(KirvaError* error) {
    std::string reason = kirva_recording::take_error_text(error, "the timing fit failed");
    // The library's sentence continues ours.
    if (reason.size() > 1 && std::isupper(static_cast<unsigned char>(reason[0])) &&
        std::islower(static_cast<unsigned char>(reason[1])))
        reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return "the PPS marks do not give a trustworthy rate: " + reason;
}

}  // namespace kirva_cli
