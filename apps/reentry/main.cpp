// The program takes no arguments and reads no input; it writes fall.dat and
// fall_lv.dat in the working directory.
#include "io/legacy_run.hpp"

int main() { return io::run_descent(); }
