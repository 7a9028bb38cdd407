// The `dispersion` subcommand of reentry-sim.
#pragma once

namespace CLI {
class App;
}

// Adds the `dispersion` subcommand to `app` and returns it; when it runs
// (while `app` parses), its exit status is stored in `exit_status`.  With
// `stdout_closed` the study does not start: its summary would be lost.
// What `reentry-sim --help` says of the command.
inline constexpr const char* dispersion_summary =
    "Monte Carlo study: N descents with the values of the scenario's [dispersion] table drawn per run; "
    "writes DIR/runs.csv, DIR/summary.txt (also printed) and DIR/footprint.gp, and for the spherical model "
    "DIR/footprint.csv, DIR/footprint.geojson and DIR/footprint.kml (the landing points and ellipses)";

CLI::App* add_dispersion_command(CLI::App& app, int& exit_status, bool stdout_closed);
