// reentry-summary [--csv] [--parachute-altitude KM] [FILE]: a report of the
// flight in a trajectory file (fall.dat by default), or its records as CSV.
// Never modifies its input.
// Exit status: 0 done, 1 bad input or output failure, 2 usage.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <iostream>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "io/flight_summary.hpp"

namespace {

constexpr const char* usage =
    "usage: reentry-summary [--csv] [--parachute-altitude KM] [FILE]\n"
    "Reports the flight recorded in a trajectory file (FILE defaults to fall.dat);\n"
    "--csv writes its records as CSV with a header row instead.\n"
    "--parachute-altitude KM: the altitude at which the run's parachute opens\n"
    "  (its scenario's parachute.deploy_altitude_km; default 5, the built-in run's).\n"
    "--version prints the version.\n"
    "Exit status: 0 done, 1 bad input or output failure, 2 usage error.\n";

// Writes the message to standard error after the program's name and returns 1, the status for bad
// input and output failure; callers escape any path they put in it.
int fail(const std::string& message) {
    std::cerr << "reentry-summary: " << message << "\n";
    return 1;
}

// Returns 0 only when the flush succeeds; otherwise status 1, with errno's text as the reason.
int print(const char* text) {
    std::cout << text;
    return std::cout.flush() ? 0 : fail(std::string("cannot write the output: ") + std::strerror(errno));
}

// Returns 2. An empty message prints only the usage, which is the answer to a second FILE; a
// message is escaped because it may quote an argument.
int usage_error(const std::string& message) {
    if (!message.empty()) std::cerr << "reentry-summary: " << io::escaped(message, true) << "\n";
    std::cerr << usage;
    return 2;
}

// The whole text must be one finite number. "5km" stops at 'k' and is refused; "inf" parses but is
// not finite; "+5" is refused because from_chars takes no leading plus.
std::optional<double> altitude_of(std::string_view text) {
    double v = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec != std::errc{} || r.ptr != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

}  // namespace

// Arguments are read in order: --help or --version ends the program at once even after others, and
// a later --parachute-altitude replaces an earlier one.
int main(int argc, char** argv) {
    bool csv = false;
    std::string path = "fall.dat";
    double parachute_km = io::chute_alt_km;
    int files = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--csv") {
            csv = true;
        } else if (arg == "--help" || arg == "-h") {
            return print(usage);
        } else if (arg == "--version") {
            return print("reentry-summary " REENTRY_VERSION "\n");
        } else if (arg == "--parachute-altitude" || arg.starts_with("--parachute-altitude=")) {
            // "--parachute-altitude=3" is longer than the bare name, so its value follows the '='.
            // "--parachute-altitude=" gives an empty value, which altitude_of refuses.
            const bool inline_value = arg.size() > std::strlen("--parachute-altitude");
            if (!inline_value && i + 1 == argc) return usage_error("--parachute-altitude needs a value in km");
            const std::string_view value = inline_value ? arg.substr(arg.find('=') + 1) : argv[++i];
            const std::optional<double> km = altitude_of(value);
            if (!km) return usage_error("--parachute-altitude: not a number of km: '" + std::string(value) + "'");
            parachute_km = *km;
        } else if (arg.empty()) {  // an unset variable: a slip of the command line, not a file name
            return usage_error("FILE must not be empty");
        } else if (arg.starts_with("-") || ++files > 1) {
            return usage_error(arg.starts_with("-") ? "unknown option '" + std::string(arg) + "'" : "");
        } else {
            path = argv[i];
        }
    }
    // Checked before any file is opened, which would otherwise take its place.
    if (::fcntl(STDOUT_FILENO, F_GETFD) == -1) return fail("cannot write the output: standard output is closed");
    // A bad_input message is shown as it is; any other exception is prefixed with the escaped
    // path.
    try {
        io::trajectory_reader in(path);
        if (csv) io::copy_csv(in, std::cout);
        else io::print_report(std::cout, io::summarise(in, parachute_km));
    } catch (const io::bad_input& e) {
        return fail(e.what());
    } catch (const std::bad_alloc&) {
        return fail(io::escaped(path, true) + ": out of memory");
    } catch (const std::exception& e) {
        return fail(io::escaped(path, true) + ": " + e.what());
    }
    // Output still buffered in std::cout can fail only here, giving status 1.
    if (!std::cout.flush()) return fail(std::string("cannot write the output: ") + std::strerror(errno));
    return 0;
}
