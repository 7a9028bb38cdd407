/*
 * Keeps the ellipsoid library's objects in fixed in-place buffers: ellipsoid constructs its
 * Geocentric and Geodesic objects by placement new into storage_ and reaches them through impl(),
 * and geodesic_track does the same with one GeodesicLine. Conversions and the inverse problem pass
 * straight to the library. Both offset_from and geodesic_track::offset find a point's foot on a
 * reference geodesic with foot_on. The track starts each search from its last two feet and falls
 * back to a search from the start far from it.
 */
#include "sim/geodesy.hpp"

#include <GeographicLib/Geocentric.hpp>
#include <GeographicLib/Geodesic.hpp>
#include <GeographicLib/GeodesicLine.hpp>
#include <GeographicLib/Math.hpp>

#include <algorithm>
#include <cmath>
#include <new>

namespace sim {

struct ellipsoid::parts {
    GeographicLib::Geocentric centric;
    GeographicLib::Geodesic geodesic;
    double a_km;
    parts(double a, double f) : centric(a, f), geodesic(a, f), a_km(a) {}
};

ellipsoid::ellipsoid(double a_km, double flattening) {
    // If parts ever outgrows the buffer or needs stricter alignment, this fails at compile time
    // instead of overrunning storage_.
    static_assert(sizeof(parts) <= parts_size && alignof(parts) <= alignof(std::max_align_t));
    new (storage_) parts(a_km, flattening);
}

// The object was built by placement new, so it must be destroyed by hand; the buffer itself needs
// no release.
ellipsoid::~ellipsoid() { std::launder(reinterpret_cast<parts*>(storage_))->~parts(); }

const ellipsoid::parts& ellipsoid::impl() const noexcept {
    return *std::launder(reinterpret_cast<const parts*>(storage_));
}

geodetic_point ellipsoid::to_geodetic(const vec3& r) const {
    geodetic_point p{};
    impl().centric.Reverse(r[0], r[1], r[2], p.latitude_deg, p.longitude_deg, p.altitude_km);
    return p;
}

vec3 ellipsoid::to_cartesian(const geodetic_point& p) const {
    vec3 r{};
    impl().centric.Forward(p.latitude_deg, p.longitude_deg, p.altitude_km, r[0], r[1], r[2]);
    return r;
}

local_axes ellipsoid::axes_at(double latitude_deg, double longitude_deg) const {
    double sin_lat, cos_lat, sin_lon, cos_lon;  // exact at multiples of 90 degrees
    GeographicLib::Math::sincosd(latitude_deg, sin_lat, cos_lat);
    GeographicLib::Math::sincosd(longitude_deg, sin_lon, cos_lon);
    // East, north and up in the planet's axes, from the geodetic latitude, so up is the ellipsoid
    // normal; at latitude 0, longitude 0 they are (0,1,0), (0,0,1) and (1,0,0).
    return {{-sin_lon, cos_lon, 0},
            {-sin_lat * cos_lon, -sin_lat * sin_lon, cos_lat},
            {cos_lat * cos_lon, cos_lat * sin_lon, sin_lat}};
}

ellipsoid::inverse_solution ellipsoid::inverse(double lat1, double lon1, double lat2, double lon2) const {
    inverse_solution s{};
    double azimuth2 = 0;
    // Only the length and the starting azimuth are kept; the azimuth at the far end is discarded.
    impl().geodesic.Inverse(lat1, lon1, lat2, lon2, s.distance_km, s.azimuth_deg, azimuth2);
    return s;
}

namespace {

// The foot of the point on the reference line, searched from `along` (km):
// slide the foot along the reference until the geodesic to the point leaves
// it at a right angle; each move is the one a sphere of the equatorial
// radius would need, so a few moves converge.
track_offset foot_on(const GeographicLib::Geodesic& geodesic, const GeographicLib::GeodesicLine& line, double a_km,
                     double lat, double lon, double along) {
    constexpr double deg = 3.14159265358979323846 / 180;
    double cross = 0;
    for (int i = 0; i < 30; ++i) {
        double foot_lat, foot_lon, foot_azimuth, distance, azimuth, azimuth2;
        line.Position(along, foot_lat, foot_lon, foot_azimuth);
        geodesic.Inverse(foot_lat, foot_lon, lat, lon, distance, azimuth, azimuth2);
        // Positive when the point lies clockwise of the reference's direction at the foot, that is
        // to its right, which gives cross its sign.
        const double turn = (azimuth - foot_azimuth) * deg;
        const double c = distance / a_km;
        // Spherical right triangle with side c and angle turn: a point straight ahead (turn 0) at
        // 100 km moves the foot by 100 km, and one at a right angle (turn 90 degrees) moves it by
        // 0.
        const double move = a_km * std::atan2(std::sin(c) * std::cos(turn), std::cos(c));
        // Computed at the foot before this move; at the break the move is below 1e-9 km, so the
        // two agree.
        cross = a_km * std::asin(std::sin(c) * std::sin(turn));
        along += move;
        // After 30 moves without convergence the last foot and offset are returned as they stand.
        if (std::fabs(move) <= 1e-9) break;
    }
    return {along, cross};
}

const GeographicLib::GeodesicLine& line_in(const unsigned char* storage) noexcept {
    return *std::launder(reinterpret_cast<const GeographicLib::GeodesicLine*>(storage));
}

}  // namespace

track_offset ellipsoid::offset_from(double lat0, double lon0, double azimuth0, double lat, double lon) const {
    const parts& e = impl();
    // Builds a fresh line on every call and searches from the start, along = 0.
    return foot_on(e.geodesic, e.geodesic.Line(lat0, lon0, azimuth0), e.a_km, lat, lon, 0);
}

geodesic_track::geodesic_track(const ellipsoid& e, double lat0, double lon0, double azimuth0) : earth_(e) {
    static_assert(sizeof(GeographicLib::GeodesicLine) <= line_size &&
                  alignof(GeographicLib::GeodesicLine) <= alignof(std::max_align_t));
    new (line_) GeographicLib::GeodesicLine(e.impl().geodesic.Line(lat0, lon0, azimuth0));
}

geodesic_track::~geodesic_track() {
    std::launder(reinterpret_cast<GeographicLib::GeodesicLine*>(line_))->~GeodesicLine();
}

track_offset geodesic_track::offset(double lat, double lon) {
    const ellipsoid::parts& e = earth_.impl();
    // Within a quarter of the equator of the start the search from the last
    // feet ends where the one from the start does.
    const double near = 0.5 * 3.14159265358979323846 * e.a_km;
    // Linear extrapolation from the last two feet: with feet at 10 and 12 km the guess is 14 km;
    // with one known foot, that foot itself.
    const double guess = known_ == 2 ? 2 * last_ - before_ : last_;
    const bool warm = known_ > 0 && std::fabs(guess) < near;
    track_offset o = foot_on(e.geodesic, line_in(line_), e.a_km, lat, lon, warm ? guess : 0);
    // The negated test also catches a NaN result, and the fresh search makes the foot the one
    // offset_from would give.
    if (warm && !(std::fabs(o.along_km) < near)) o = foot_on(e.geodesic, line_in(line_), e.a_km, lat, lon, 0);
    before_ = last_;
    last_ = o.along_km;
    // Capped at 2, so from the third point on the guess always extrapolates.
    known_ = std::min(known_ + 1, 2);
    return o;
}

}  // namespace sim
