/*
 * Turns a run's records into text and its figures into a report. Each record reaches
 * run_outputs::record, which formats it once for the two fixed-width files and once for the CSV
 * table, as the flags fixed and csv select. open must run first to create the files and write the
 * CSV header, and spherical must hold the same value for open and record so that the header and
 * the rows carry the same columns. add_to, discard and error treat the three files as one set.
 * report_text builds the summary printed after a run, and pad gives each of its lines a label
 * column of the same width.
 */
#include "io/run_output.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <numbers>

#include "io/number_text.hpp"
#include "sim/geometry.hpp"
#include "sim/model.hpp"

namespace io {

// The 19 names match, in order, the 19 values for_each_csv_value hands over; open drops the
// trailing newline when the spherical names follow.
std::string_view csv_header() noexcept {
    return "t_s,x_km,y_km,vx_km_s,vy_km_s,altitude_km,speed_m_s,acceleration_m_s2,downrange_km,"
           "flight_path_angle_deg,dynamic_pressure_pa,mach,heat_flux_w_cm2,heat_load_j_cm2,g_load,"
           "radiative_heat_flux_w_cm2,total_heat_flux_w_cm2,radiative_heat_load_j_cm2,total_heat_load_j_cm2\n";
}

// The 23 columns' shortest texts, each with its separator, fit a row: no
// to_chars below can run out of room.
static_assert(max_csv_row_length >= 23 * (max_shortest_length + 1));

template <class Real>
std::size_t format_csv_row(const sim::flight_record<Real>& r, char* out) noexcept {
    char* p = out;
    char* const end = out + max_csv_row_length;
    // put takes any type because for_each_csv_value passes both Real and double values; shortest
    // round-trip text reads back to the same value.
    const auto put = [&p, end](auto value) {
        p = std::to_chars(p, end, value).ptr;  // shortest round trip
        *p++ = ',';
    };
    for_each_csv_value(r, put);
    // The last value's comma becomes the newline, and the returned length counts it: two values
    // 1.5 and 2 would make "1.5,2\n", 6 characters.
    p[-1] = '\n';
    return static_cast<std::size_t>(p - out);
}
std::string_view csv_spherical_header() noexcept { return ",latitude_deg,longitude_deg,heading_deg,crossrange_km\n"; }

template <class Real>
std::size_t format_csv_spherical_columns(const sim::flight_record<Real>& r, char* out) noexcept {
    char* p = out;
    char* const end = out + max_csv_row_length;
    // Each value is preceded by a comma, so the text starts with ',' and can be written over the
    // main row's newline; the returned length includes its own newline.
    for_each_csv_spherical_value(r, [&p, end](double v) {
        *p++ = ',';
        p = std::to_chars(p, end, v).ptr;
    });
    *p++ = '\n';
    return static_cast<std::size_t>(p - out);
}
// The templates are defined only in this file, so these instantiations are what float and double
// runs link against.
template std::size_t format_csv_spherical_columns<float>(const sim::flight_record<float>&, char*) noexcept;
template std::size_t format_csv_spherical_columns<double>(const sim::flight_record<double>&, char*) noexcept;
template std::size_t format_csv_row<float>(const sim::flight_record<float>&, char*) noexcept;
template std::size_t format_csv_row<double>(const sim::flight_record<double>&, char*) noexcept;

// ---- run_outputs ------------------------------------------------------------------

template <class Real>
bool run_outputs<Real>::open(const std::string& dir) {
    // The || stops at the first failure: when fall.dat cannot be opened, fall_lv.dat is not tried
    // and open returns false.
    if (fixed && (!plain.open(dir, "fall.dat") || !underscored.open(dir, "fall_lv.dat"))) return false;
    if (csv) {
        // The spherical columns follow the others on the same line.
        const std::string_view head = csv_header(), tail = csv_spherical_header();
        // With the spherical columns the head goes out without its newline, so the tail, which
        // starts with a comma, continues the same header line.
        const std::size_t head_length = spherical ? head.size() - 1 : head.size();  // without its newline
        if (!table.open(dir, "fall.csv") || !table.write(head.data(), head_length) ||
            (spherical && !table.write(tail.data(), tail.size())))
            return false;
    }
    return true;
}

template <class Real>
bool run_outputs<Real>::record(const sim::flight_record<Real>& r) {
    // Checked before any write, so once cancel is set no file receives this record.
    if (cancel != nullptr && cancel->load()) return false;
    if (fixed) {
        char fields[io::fields_text_length];
        // Float runs format all eight fields in one call; double runs go field by field through
        // the double overload, each filling field_width columns at offset i * field_width, so
        // field 3 fills columns 45 to 59.
        if constexpr (std::is_same_v<Real, float>) {
            const float values[io::fields_per_record] = {r.time,     r.state[0],    r.state[1], r.state[2],
                                                          r.state[3], r.altitude_km, r.speed_m_s, r.acceleration_m_s2};
            io::format_fields(values, fields);
        } else {
            const double values[io::fields_per_record] = {r.time,     r.state[0],    r.state[1], r.state[2],
                                                           r.state[3], r.altitude_km, r.speed_m_s, r.acceleration_m_s2};
            for (int i = 0; i < io::fields_per_record; ++i) format_field(values[i], fields + i * io::field_width);
        }
        char line[io::max_record_length];
        // Both layouts are laid out into the same line buffer, so the plain record must be written
        // before the underscored one overwrites it; max_record_length fits the longer, underscored
        // layout.
        const std::size_t n_plain = io::lay_out_record(fields, io::record_layout::plain, line);
        if (!plain.write(line, n_plain)) return false;
        const std::size_t n_under = io::lay_out_record(fields, io::record_layout::underscored, line);
        if (!underscored.write(line, n_under)) return false;
    }
    if (csv) {
        char row[max_csv_row_length];
        std::size_t n = format_csv_row(r, row);
        // The spherical text is written starting at the row's newline, so its leading comma
        // replaces it, and the minus one stops the newline being counted twice: a 100-character
        // row and 40 characters of spherical text give n = 139.
        if (spherical) n += format_csv_spherical_columns(r, row + n - 1) - 1;  // over the newline
        if (!table.write(row, n)) return false;
    }
    return true;
}

template <class Real>
void run_outputs<Real>::stopped(sim::stop_reason why) {
    // Only keeps the reason's text in stop_reason for the caller; no file is touched.
    stop_reason = sim::stop_reason_text(why);
}

template <class Real>
void run_outputs<Real>::add_to(std::vector<output_file*>& set) {
    // Only the files the flags opened join the set.
    if (fixed) set.insert(set.end(), {&plain, &underscored});
    if (csv) set.push_back(&table);
}

template <class Real>
void run_outputs<Real>::discard() noexcept {
    // All three files are discarded, whatever fixed and csv say.
    plain.discard();
    underscored.discard();
    table.discard();
}

template <class Real>
std::string run_outputs<Real>::error() const {
    // Reports the first file, in the order plain, underscored, table, whose error text is not
    // empty; when none has one, a general message.
    for (const output_file* f : {&plain, &underscored, &table})
        if (!f->error().empty()) return f->error() + "; no file was replaced";
    return "output failed; no file was replaced";
}

template class run_outputs<float>;
template class run_outputs<double>;

// ---- the report ---------------------------------------------------------------------

namespace {

// NaN is spelled out here before fixed_text sees it.
std::string fixed(double v, int decimals) {
    if (std::isnan(v)) return "NaN";
    std::string text = fixed_text(v, decimals);
    // A value that rounds to zero has no sign: -0.04 to one decimal is "0.0".
    if (text[0] == '-' && text.find_first_not_of("-0.") == std::string::npos) text.erase(0, 1);
    return text;
}

std::string pad(std::string label) {
    // Labels are padded or cut to 24 characters and indented by two, so every value starts at
    // column 27.
    label.resize(24, ' ');
    return "  " + label;
}

// The spherical model's entry: as given, in its frame.
std::string spherical_entry_line(const sim::scenario& s) {
    const auto& e = s.entry;
    return pad("entry") + "latitude " + fixed(e.latitude_deg, 4) + " deg, longitude " + fixed(e.longitude_deg, 4) +
           " deg, heading " + fixed(e.heading_deg, 3) + " deg, altitude " + fixed(e.altitude_km, 3) +
           " km, speed " + fixed(1000 * e.speed_km_s, 1) + " m/s, flight-path angle " +
           fixed(e.flight_path_angle_deg, 3) + " deg below the horizontal (" + sim::frame_name(e.frame) + ")\n";
}

// The spherical model's landing point and ranges.  The distance along the
// entry's geodesic is to the nearer foot, within half a circumference either
// way: past that the ground track has gone round further than it can show.
std::string spherical_landing_lines(const sim::scenario& s, const sim::flight_figures& f) {
    // Half a circumference is pi times the radius: with a 6371 km radius, about 20015 km, past
    // which the extra note is added.
    const bool round = f.touchdown_downrange_km > std::numbers::pi * s.planet.radius_km;
    return pad("landing point") + "latitude " + fixed(f.touchdown_latitude_deg, 4) + " deg, longitude " +
           fixed(f.touchdown_longitude_deg, 4) + " deg\n" + pad("from the entry") + "downrange " +
           fixed(f.touchdown_geodesic_downrange_km, 1) + " km along the entry's geodesic" +
           (round ? " (the nearer way round: the ground track, " + fixed(f.touchdown_downrange_km, 1) +
                        " km, is longer than half a circumference)"
                  : "") +
           ", crossrange " + fixed(f.touchdown_crossrange_km, 1) + " km (positive: right of it)\n";
}

// The heat fluxes' peaks and the heat loads: convective, and radiative and
// the total where there is radiative heating.
std::string heating_lines(const sim::scenario& s, const sim::flight_figures& f) {
    // Free stepping changes only the note on how the heat load was obtained and where the peaks
    // were found.
    const bool free = s.run.stepping == sim::stepping_mode::free;
    std::string out;
    const auto peak = [&out](const char* label, double value, double t, double alt, const char* what) {
        out += pad(label) + fixed(value, 2) + " W/cm^2 at t " + fixed(t, 1) + " s, altitude " + fixed(alt, 3) +
               " km" + what + "\n";
    };
    // When radiative_peak holds, the first peak is labelled convective and the radiative and total
    // peaks follow; otherwise a closing line tells whether radiative heating is switched off or
    // merely stayed zero.
    const bool radiative = radiative_peak(f);
    peak("peak heat flux", f.peak_heat_flux_w_cm2, f.peak_heat_flux_time_s, f.peak_heat_flux_altitude_km,
         radiative ? " (convective)" : "");
    if (radiative) {
        peak("peak radiative flux", f.peak_radiative_heat_flux_w_cm2, f.peak_radiative_heat_flux_time_s,
             f.peak_radiative_heat_flux_altitude_km, "");
        peak("peak total heat flux", f.peak_total_heat_flux_w_cm2, f.peak_total_heat_flux_time_s,
             f.peak_total_heat_flux_altitude_km, "");
    }
    out += pad("heat load") + fixed(f.heat_load_j_cm2, 0) + " J/cm^2";
    if (radiative)
        out += " convective, " + fixed(f.radiative_heat_load_j_cm2, 0) + " radiative, " +
               fixed(f.total_heat_load_j_cm2, 0) + " total";
    out += free ? " (over the solution; the peaks located on it)\n"
                : " (trapezoidal over the entry and the records; the peaks sampled there)\n";
    if (!radiative)
        out += pad("radiative heating") +
               (s.atmosphere.radiative_heating == sim::radiative_heating_model::none
                    ? "none (atmosphere.radiative_heating = \"none\")\n"
                    : "zero: the air-relative speed stays below 9 km/s\n");
    return out;
}

// Each [[parachute]] stage: where it opened, and its opening load (the
// largest sensed load on the solution from its opening until the next stage
// opens or the landing).
std::string stage_lines(const sim::scenario& s, const sim::flight_figures& f) {
    std::string out;
    // Stops at the shorter of the configured stages and the stages in the figures; each stage's
    // label carries its zero-based index, as in "parachute[0]".
    for (std::size_t i = 0; i < s.parachutes.size && i < f.stages.size(); ++i) {
        const sim::stage_figures& g = f.stages[i];
        // Appended, not "[" + ...: g++ 12 at -O3 takes that form for an overlapping copy (-Wrestrict).
        std::string index(1, '[');
        index += std::to_string(i);
        index += ']';
        const std::string_view name = s.parachutes.stage[i].name_view();
        out += pad("parachute" + index) + (name.empty() ? "" : std::string(name) + ": ");
        // A stage with no opening time gets only "not deployed" and no opening-load line.
        if (std::isnan(g.time_s)) {
            out += "not deployed\n";
            continue;
        }
        out += "t " + fixed(g.time_s, 1) + " s, altitude " + fixed(g.altitude_km, 3) + " km, speed " +
               fixed(g.speed_m_s, 1) + " m/s, Mach " + fixed(g.mach, 3) + ", dynamic pressure " +
               fixed(g.dynamic_pressure_pa, 0) + " Pa\n";
        out += pad("opening load" + index) + fixed(g.peak_load_g, 2) + " g at t " + fixed(g.peak_load_time_s, 1) +
               " s, altitude " + fixed(g.peak_load_altitude_km, 3) + " km (" +
               (std::isnan(g.inflated_time_s) ? std::string("not full by the end of the run")
                                              : "full at t " + fixed(g.inflated_time_s, 1) + " s") +
               ")\n";
    }
    return out;
}

}  // namespace

std::string report_text(const sim::scenario& s, const std::string& source, const sim::flight_figures& f) {
    const bool free = s.run.stepping == sim::stepping_mode::free;
    const bool spherical = s.run.model == sim::flight_model::spherical;
    std::string out = "Scenario " + source + ", " + sim::precision_name(s.run.prec) + " precision, " +
                      sim::stepping_name(s.run.stepping) + " stepping" +
                      (spherical ? ", spherical model\n" : "\n");
    // The first two entries are a position and the last two a velocity, in km and km/s as the
    // subtraction of the radius and the factor 1000 for m/s show: r is the distance from the
    // centre.
    const std::array<double, 4> y = sim::entry_state<double>(s);
    const double r = std::hypot(y[0], y[1]), v = std::hypot(y[2], y[3]);
    const double angle = sim::flight_path_angle_deg(y[0], y[1], y[2], y[3]);
    if (spherical)
        out += spherical_entry_line(s);
    else
        out += pad("entry") + "altitude " + fixed(r - s.planet.radius_km, 3) + " km, speed " + fixed(1000 * v, 1) +
               " m/s, flight-path angle " + fixed(angle, 3) + " deg below the horizontal\n";
    // Stages take precedence over the single [parachute] table; when that table's parachute never
    // opened, an enabled one prints "not deployed" and a disabled one "none".
    if (!s.parachutes.empty()) {
        out += stage_lines(s, f);
    } else if (std::isnan(f.parachute_time_s)) {
        out += pad("parachute") + (s.parachute.enabled ? "not deployed\n" : "none\n");
    } else {
        out += pad("parachute") + "t " + fixed(f.parachute_time_s, 1) + " s, altitude " +
               fixed(f.parachute_altitude_km, 3) + " km, speed " + fixed(f.parachute_speed_m_s, 1) + " m/s, Mach " +
               fixed(f.parachute_mach, 3) + ", dynamic pressure " + fixed(f.parachute_dynamic_pressure_pa, 0) +
               " Pa\n";
    }
    const auto peak = [&out](const char* label, const std::string& value, double t, double alt) {
        out += pad(label) + value + " at t " + fixed(t, 1) + " s, altitude " + fixed(alt, 3) + " km\n";
    };
    peak("peak deceleration", fixed(f.peak_deceleration_g, 2) + " g", f.peak_deceleration_time_s,
         f.peak_deceleration_altitude_km);
    // out.size() - 1 is the peak line's final newline, so the note lands on that line. Stages with
    // an opening get the plural note; otherwise a parachute with an opening load gets the singular
    // note and a line for its opening deceleration.
    if (!std::isnan(f.parachute_time_s) && !s.parachutes.empty()) {
        out.insert(out.size() - 1, " (before the parachutes)");
    } else if (!std::isnan(f.parachute_opening_g)) {
        out.insert(out.size() - 1, " (before the parachute)");
        out += pad("opening deceleration") + fixed(f.parachute_opening_g, 2) +
               " g (the parachute's drag at the opening state)\n";
    }
    peak("peak dynamic pressure", fixed(f.peak_dynamic_pressure_pa, 0) + " Pa", f.peak_dynamic_pressure_time_s,
         f.peak_dynamic_pressure_altitude_km);
    out += heating_lines(s, f);
    // The spherical model always says event and adds the landing lines; the planar one names an
    // event under free stepping and a cubic Hermite over the last step otherwise.
    if (f.end == sim::outcome::landed && spherical)
        out += pad("touchdown") + "t " + fixed(f.touchdown_time_s, 3) + " s, ground track " +
               fixed(f.touchdown_downrange_km, 1) + " km (event)\n" + spherical_landing_lines(s, f);
    else if (f.end == sim::outcome::landed)
        out += pad("touchdown") + "t " + fixed(f.touchdown_time_s, 3) + " s, downrange " +
               fixed(f.touchdown_downrange_km, 1) +
               (free ? " km (event)\n" : " km (cubic Hermite on the last step)\n");
    else
        out += pad("end") + sim::outcome_name(f.end) + ", no touchdown\n";
    out += pad("flight time") + fixed(f.flight_time_s, 3) + " s\n";
    out += pad("integrator") + std::to_string(f.evaluations) + " derivative evaluations";
    // Free stepping reports steps and rejections and returns here; the other stepping mode instead
    // lists the count of every return code from -2 to 8 except 2.
    if (free) {
        out += "; " + std::to_string(f.steps) + " steps, " + std::to_string(f.rejected_steps) + " rejected";
        if (const int limits = f.work_limit_returns; limits != 0)
            out += "; evaluation-limit returns: " + std::to_string(limits);
        out += "\n" + pad("records") + std::to_string(f.records) + "\n";
        return out;
    }
    std::string others;
    // Listed in code order: three returns of 1 and one of -1 give "1 x -1, 3 x 1".
    for (int code = -2; code <= 8; ++code)
        if (code != 2 && f.returns_of(code) != 0)
            others += (others.empty() ? "" : ", ") + std::to_string(f.returns_of(code)) + " x " + std::to_string(code);
    out += "; returns other than 2: " + (others.empty() ? std::string("none") : others) + "\n";
    out += pad("records") + std::to_string(f.records) + "\n";
    return out;
}

}  // namespace io
