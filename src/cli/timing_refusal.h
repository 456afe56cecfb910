// What `timing` and `stamp --calibrate` say when the library refuses a timing fit.
#pragma once

#include <string>

#include "kirva.h"

namespace kirva_cli {

// "the PPS marks do not give a trustworthy rate: " and the library's reason.
std::string untrustworthy_fit_message(KirvaError* error);

}  // namespace kirva_cli
