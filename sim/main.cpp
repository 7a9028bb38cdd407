// The program takes no arguments and reads no input; it writes fall.dat and
// fall_lv.dat in the working directory.
#include "sim/descent.hpp"

int main() { return sim::run_descent(); }
