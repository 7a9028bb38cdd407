// Pieces both of a study's footprint.gp scripts (planar and over a globe) use:
// the run's and the study's plots share one writer (io/plot_script.hpp).
#pragma once

#include "io/plot_script.hpp"

namespace study {

using io::empty_panel;

}  // namespace study
