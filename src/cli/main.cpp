// kirva: the station toolbox.  Subcommands come from the command table; parsing and the exit
// status of a usage error are decided here once.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include <CLI/CLI.hpp>

#include "atomic_output.h"
#include "cli_common.h"
#include "commands.h"

namespace kirva_cli {

std::vector<Command>& command_table() {
    static std::vector<Command> table;
    return table;
}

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

bool register_command(int order, CommandSetup setup) {
    command_table().push_back({order, std::move(setup)});
    return true;
}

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
    std::vector<Command> table = command_table();
    std::stable_sort(table.begin(), table.end(),
                     [](const Command& a, const Command& b) { return a.order < b.order; });
    for (const Command& command : table) command.setup(app, run);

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
