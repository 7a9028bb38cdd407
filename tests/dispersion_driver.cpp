// A program with only the dispersion subcommand, for the tests that launch
// processes (MPI).
#include <CLI/CLI.hpp>

#include "tools/dispersion_cli.hpp"

int main(int argc, char** argv) {
    CLI::App app("dispersion studies");
    app.require_subcommand(1);
    int status = 0;
    tools::add_dispersion_command(app, status);
    CLI11_PARSE(app, argc, argv);
    return status;
}
