/*
 * Provides the geometry behind landing_footprint: a local azimuthal equidistant plane in
 * kilometres about a centre, a centroid of points averaged as planet-centred Cartesian positions,
 * streaming mean and covariance, and the ellipse derived from them with its point test and
 * outline. GeographicLib works in metres and degrees, so each crossing into or out of it converts
 * kilometres by metres_per_km.
 */
#include "study/ellipse.hpp"

#include <numbers>

#include <GeographicLib/Geodesic.hpp>

namespace study {

namespace {

constexpr double metres_per_km = 1000;
constexpr double degrees_per_radian = 180 / std::numbers::pi;

GeographicLib::Geodesic geodesic_of(const ellipsoid& shape) {
    return GeographicLib::Geodesic(shape.equatorial_radius_km * metres_per_km, shape.flattening);
}

// A minor axis this much shorter than the major is no width at all: the
// points lie on a line, and their offsets across it are rounding.
constexpr double flat_ratio = 1e-9;

double scaled_square(double offset, double semi_axis) { return (offset / semi_axis) * (offset / semi_axis); }

}  // namespace

local_plane::local_plane(const ellipsoid& shape, geo_point centre)
    : projection_(geodesic_of(shape)), centre_(centre) {}

// Forward returns metres east and north of the centre; its azimuth and scale outputs are not used.
east_north local_plane::to_plane(geo_point p) const {
    double x = 0, y = 0, azimuth = 0, scale = 0;
    projection_.Forward(centre_.latitude_deg, centre_.longitude_deg, p.latitude_deg, p.longitude_deg, x, y, azimuth,
                        scale);
    return {x / metres_per_km, y / metres_per_km};
}

geo_point local_plane::to_globe(east_north p) const {
    double lat = 0, lon = 0, azimuth = 0, scale = 0;
    projection_.Reverse(centre_.latitude_deg, centre_.longitude_deg, p.east_km * metres_per_km,
                        p.north_km * metres_per_km, lat, lon, azimuth, scale);
    return {lat, lon};
}

centroid_pass::centroid_pass(const ellipsoid& shape)
    : shape_(shape.equatorial_radius_km * metres_per_km, shape.flattening) {}

// Each point is placed on the ellipsoid surface (height 0) as Cartesian metres and added to a
// running sum.
void centroid_pass::take(geo_point p) {
    std::array<double, 3> xyz{};
    shape_.Forward(p.latitude_deg, p.longitude_deg, 0, xyz[0], xyz[1], xyz[2]);
    for (std::size_t i = 0; i < 3; ++i) sum_[i] += xyz[i];
    ++n_;
}

// The averaged position lies below the surface; Reverse gives the latitude and longitude it
// projects to, discarding its height. It needs at least one point, which landing_footprint checks
// through count first.
geo_point centroid_pass::result() const {
    const auto n = static_cast<double>(n_);
    double lat = 0, lon = 0, height = 0;
    shape_.Reverse(sum_[0] / n, sum_[1] / n, sum_[2] / n, lat, lon, height);
    return {lat, lon};
}

// Welford's update: de uses the old mean and the second factor uses the new one. For east 0 then
// 2: the mean goes 0 then 1, c_ee goes 0 then 2*(2-1) = 2, and the variance is 2 / (2-1) = 2.
void plane_moments::take(east_north p) {
    ++n;
    const double k = static_cast<double>(n);
    const double de = p.east_km - mean_east, dn = p.north_km - mean_north;
    mean_east += de / k;
    mean_north += dn / k;
    c_ee += de * (p.east_km - mean_east);
    c_en += de * (p.north_km - mean_north);
    c_nn += dn * (p.north_km - mean_north);
}

// With no points only landed is set; with one, the mean too; axes and spreads need two, since the
// covariance divides by n - 1.
landing_ellipse ellipse_from(const local_plane& plane, const plane_moments& m) {
    landing_ellipse e;
    e.landed = m.n;
    if (m.n == 0) return e;
    e.mean = plane.to_globe({m.mean_east, m.mean_north});
    if (m.n < 2) return e;
    const double d = static_cast<double>(m.n - 1);
    const double var_e = m.c_ee / d, var_n = m.c_nn / d, cov = m.c_en / d;
    e.sd_east_km = std::sqrt(var_e);
    e.sd_north_km = std::sqrt(var_n);
    // Correlation is left NaN when either spread is zero, because it would divide by zero.
    e.correlation = var_e > 0 && var_n > 0 ? cov / (e.sd_east_km * e.sd_north_km) : landing_ellipse::none;
    // Eigenvalues of [[var_e, cov], [cov, var_n]]; the major axis at angle
    // theta counterclockwise from east.
    const double mid = (var_e + var_n) / 2, half = std::hypot((var_e - var_n) / 2, cov);
    // With var_e 4, var_n 1 and cov 0: mid is 2.5 and half is 1.5, so the semi-axes are 2 and 1,
    // theta is 0 and the azimuth is 90 (east).
    e.semi_major_km = std::sqrt(mid + half);
    // Rounding can make mid - half slightly negative for a flat cloud; clamping keeps the square
    // root real.
    e.semi_minor_km = std::sqrt(std::max(0.0, mid - half));
    const double theta = std::atan2(2 * cov, var_e - var_n) / 2;
    double azimuth = 90 - theta * degrees_per_radian;
    // atan2 can return -pi (cov -0 with var_e below var_n), giving theta -90 degrees and azimuth
    // 180, which wraps to 0.
    if (azimuth >= 180) azimuth -= 180;
    e.azimuth_deg = azimuth;
    return e;
}

// Rotates the point onto the axes: along is its component on the major-axis unit vector (sin a,
// cos a) and across is perpendicular to it. With semi-axes 2 and 1 at azimuth 90, east 2 and north
// 0.5 scores 1 + 0.25 = 1.25, outside at k 1 and inside at k 2.
bool inside_ellipse(const landing_ellipse& e, east_north p, double k) {
    if (!e.has_ellipse()) return false;
    const double a = e.azimuth_deg / degrees_per_radian;
    const double along = p.east_km * std::sin(a) + p.north_km * std::cos(a);
    const double across = p.east_km * std::cos(a) - p.north_km * std::sin(a);
    const bool flat = e.semi_minor_km <= flat_ratio * e.semi_major_km;
    // A zero major axis means every point coincided, so only the centre counts; this test precedes
    // the flat case, which would otherwise divide by zero.
    if (e.semi_major_km == 0) return along == 0 && across == 0;
    return scaled_square(along, e.semi_major_km) + (flat ? 0 : scaled_square(across, e.semi_minor_km)) <= k * k;
}

// At t = 0 the point is the end of the major axis, (k * semi-major) along (sin a, cos a); each
// step adds 2 pi / segments. A segments of zero or less yields an empty outline.
std::vector<east_north> ellipse_outline(const landing_ellipse& e, double k, int segments) {
    std::vector<east_north> out;
    if (!e.has_ellipse()) return out;
    const double a = e.azimuth_deg / degrees_per_radian;
    const double major_e = std::sin(a), major_n = std::cos(a);  // unit vector of the major axis
    for (int i = 0; i < segments; ++i) {
        const double t = 2 * std::numbers::pi * i / segments;
        const double u = k * e.semi_major_km * std::cos(t), v = k * e.semi_minor_km * std::sin(t);
        // v along the minor axis turned 90 degrees counterclockwise from the major.
        out.push_back({u * major_e - v * major_n, u * major_n + v * major_e});
    }
    return out;
}

}  // namespace study
