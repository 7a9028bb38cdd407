// The `dispersion` subcommand of reentry-sim.
#pragma once

namespace CLI {
class App;
}

// Adds the `dispersion` subcommand to `app` and returns it; when it runs
// (while `app` parses), its exit status is stored in `exit_status`.  With
// `stdout_closed` the study does not start: its summary would be lost.
CLI::App* add_dispersion_command(CLI::App& app, int& exit_status, bool stdout_closed);
