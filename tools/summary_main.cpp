// reentry-summary [--csv] [FILE]: a report of the flight in a trajectory file
// (fall.dat by default), or its records as CSV.  Never modifies its input.
#include <cstring>
#include <iostream>
#include <string>

#include "tools/flight_summary.hpp"

int main(int argc, char** argv) {
    bool csv = false;
    std::string path = "fall.dat";
    int files = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--csv") == 0) {
            csv = true;
        } else if (std::strcmp(argv[i], "--help") == 0 || argv[i][0] == '-' || ++files > 1) {
            std::cerr << "usage: reentry-summary [--csv] [FILE]   (FILE defaults to fall.dat)\n";
            return 2;
        } else {
            path = argv[i];
        }
    }
    try {
        const tools::trajectory flight = tools::read_trajectory(path);
        if (csv) tools::print_csv(std::cout, flight);
        else tools::print_report(std::cout, flight, tools::summarise(flight));
    } catch (const tools::bad_input& e) {
        std::cerr << "reentry-summary: " << e.what() << "\n";
        return 1;
    }
    return std::cout.flush() ? 0 : 1;
}
