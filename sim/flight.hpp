// A descent of either flight model: run_flight and simulate fly the planar
// one; the spherical one lives here, in the library that carries the geodesy
// (GeographicLib), so that programs of the planar model alone need neither.
#pragma once

#include "sim/engine.hpp"
#include "sim/scenario.hpp"

namespace sim {

// The spherical model on free stepping in double (the scenario valid and
// spherical).  Records and figures as run_flight's, with the geodetic
// altitude, the air-relative speed and the ground track's length as the
// downrange; the deceleration is the aerodynamic one (drag and lift).
// Thread-safe and allocation-free, as run_flight.
flight_figures run_spherical_flight(const scenario& s, record_sink<double>* sink, const engine_options& options = {});

// The scenario's model: run_flight or run_spherical_flight.  A spherical
// scenario flies in double only (validation says so); with a float sink it
// is a logic error.
template <class Real>
flight_figures fly(const scenario& s, record_sink<Real>* sink, const engine_options& options = {});

// One descent of either model with no output, as simulate.
flight_figures fly(const scenario& s);

}  // namespace sim
