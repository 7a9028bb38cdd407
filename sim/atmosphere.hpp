// Atmospheres other than the model's isothermal exponential air: the U.S.
// Standard Atmosphere 1976 and a profile read from a CSV file.  No
// allocation in any of them.  Altitudes are geometric, in km.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct air_properties {
    double density_kg_m3;
    double pressure_pa;  // NaN where the profile does not give it (a table file)
    double temperature_k;
    double speed_of_sound_m_s;
};

// An atmosphere the model asks for density at every evaluation and the
// records for the rest.
class air_model {
public:
    virtual ~air_model() = default;
    virtual double density_kg_m3(double altitude_km) const noexcept = 0;
    virtual air_properties at(double altitude_km) const noexcept = 0;
};

// ---- U.S. Standard Atmosphere 1976 ----------------------------------------------
// From the standard's definition (NOAA-S/T 76-1562, 1976): below 86 km the
// seven layers of linear molecular-scale temperature in geopotential
// altitude, hydrostatic with g0' = 9.80665 m/s^2, R* = 8314.32 J/(kmol K),
// M0 = 28.9644 kg/kmol, r0 = 6356.766 km, evaluated directly at every call
// (exp in an isothermal layer, a power law in a gradient one), so that the
// density's gradient jumps at the six layer bases only.  Below -5 km'
// isothermal.
// Above 86 km the standard's four temperature segments and the number
// densities of N2, O, O2, Ar, He and H from its diffusion equations,
// integrated at build time (sim/us76_standard.hpp) on 0.1 km nodes up to
// 1000 km: log-linear density and pressure, linear temperature and speed of
// sound between them; beyond 1000 km the last interval extended.
// Speed of sound: sqrt(gamma R* T_M / M0), gamma = 1.4, as the standard
// defines it below 86 km; above, with the kinetic temperature and the mean
// molar mass there.
const air_model& us76_atmosphere();

// The layers below 86 km (what us76_atmosphere answers there).
air_properties us76_below_86km(double altitude_km) noexcept;

// ---- A profile from a CSV file ----------------------------------------------------
// Lines: '#' comments and blank lines anywhere; one header line naming the
// columns `altitude_km,density_kg_m3,temperature_k` or
// `altitude_km,density_kg_m3,speed_of_sound_m_s`; then at least two rows,
// altitude strictly increasing, density positive, every value finite.  The
// speed of sound from a temperature column is sqrt(gamma (R/M) T) with the
// gas values given at loading.  Outside the rows, the end intervals are
// extended (log-linear density, linear temperature).
class air_table final : public air_model {
public:
    struct gas {
        double heat_capacity_ratio;
        double specific_gas_constant_j_kg_k;
    };
    // Throws std::runtime_error "FILE:LINE: what" (or "FILE: what").
    static std::shared_ptr<const air_table> load(const std::string& path, gas g);
    static std::shared_ptr<const air_table> parse(const std::string& text, const std::string& name, gas g);

    double density_kg_m3(double altitude_km) const noexcept override;
    air_properties at(double altitude_km) const noexcept override;
    std::size_t rows() const noexcept { return altitude_.size(); }
    // A digest of the text the table was parsed from (FNV-1a, 64 bits, in
    // hex): a study's resume identity carries it, so that a file edited
    // between the runs of a study is noticed.
    const std::string& digest() const noexcept { return digest_; }

private:
    std::size_t interval(double altitude_km) const noexcept;
    std::vector<double> altitude_, ln_density_, temperature_, sound_;
    std::string digest_;
};

// ---- The planet presets' reference atmospheres ------------------------------------
// Profiles in the table format above, shipped as data/mars.csv, data/venus.csv
// and data/titan.csv (each names its source and how it was built; the script
// tools/reference_atmospheres.py writes them) and compiled into the library,
// so that no file is read at run time.
enum class reference_air { mars, venus, titan };
std::string_view reference_air_text(reference_air) noexcept;  // the CSV, comments included
const char* reference_air_file(reference_air) noexcept;      // "data/mars.csv", for messages

}  // namespace sim
