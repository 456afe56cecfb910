#include "cli_common.h"

#include <cstdio>
#include <exception>

namespace kirva_cli {

void print_error(std::string_view file, std::string_view message) {
    std::fprintf(stderr, "kirva: %.*s: %.*s\n", static_cast<int>(file.size()), file.data(),
                 static_cast<int>(message.size()), message.data());
}

int run_guarded(std::string_view file, const std::function<int()>& work) {
    try {
        return work();
    } catch (const std::exception& e) {
        print_error(file, e.what());
        return kExitFailed;
    }
}

}  // namespace kirva_cli
