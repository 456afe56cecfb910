// kirva: the station toolbox.  Subcommands come from the command table below; parsing and the exit
// status of a usage error are decided here once.
#include <cmath>
#include <cstdio>

#include <CLI/CLI.hpp>

#include "atomic_output.h"
#include "cli_common.h"
#include "commands.h"

namespace kirva_cli {

const CLI::Validator& finite_number() {
    static const CLI::Validator check(
        [](std::string& text) -> std::string {
            double value = 0.0;
            if (!CLI::detail::lexical_cast(text, value)) return {};  // the type check says why
            return std::isfinite(value) ? std::string()
                                        : "Value " + text + " is not a finite number";
        },
        "FINITE");
    return check;
}

namespace {

// The subcommands in the order of the help listing and of kirva(1).
constexpr void (*kCommands[])(CLI::App&, Runner&) = {
    add_info,         // metadata
    add_pps,          // PPS marks decoded from a GPS channel
    add_timing,       // the true rate and UTC of frame 0 from the marks
    add_stamp,        // a raw capture made a station recording
    add_spectrogram,  // a picture
    add_cut,          // a station's signal between two UTC times
    add_simulate,     // a capture for trying the toolbox
    add_record,       // the station recorder
    add_repair,       // completing what a recorder left unfinished
};

}  // namespace

}  // namespace kirva_cli

int main(int argc, char** argv) {
    using namespace kirva_cli;
    CLI::App app{
        "kirva: station recordings on the command line (metadata, PPS marks, timing, "
        "stamping, spectrograms)",
        "kirva"};
    app.set_version_flag("--version", std::string("kirva ") + KIRVA_VERSION);
    app.require_subcommand(1);
    app.fallthrough(false);

    Runner run;
    for (const auto add : kCommands) add(app, run);

    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);  // --help, --version
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return kExitUsage;
    }
    if (!run) return kExitUsage;
    // Ctrl-C while a subcommand writes a file leaves no temporary file behind.
    kirva_recording::remove_on_signals();
    return run();
}
