// The landing footprint of a study: the mean landing point and the landing
// ellipses from the covariance of the landed runs.
//
// Conventions.  East/north kilometres are the azimuthal equidistant
// coordinates about the mean landing point on the planet's ellipsoid: a
// point's distance from the mean point along the geodesic and that
// geodesic's azimuth are kept exactly, east = d sin(azimuth), north =
// d cos(azimuth).  The mean landing point is the point about which the
// landed runs' east/north coordinates average to zero.  The covariance is the
// sample covariance (n - 1).  An ellipse's orientation is the azimuth of its
// major axis: degrees clockwise from north, in [0, 180).  The k-sigma ellipse
// is the set of points at Mahalanobis distance k from the mean: semi-axes k
// times the square roots of the covariance's eigenvalues.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <GeographicLib/AzimuthalEquidistant.hpp>
#include <GeographicLib/Geocentric.hpp>

namespace study {

// The planet's reference ellipsoid (flattening 0: a sphere).
struct ellipsoid {
    double equatorial_radius_km = 0;
    double flattening = 0;
};

struct geo_point {
    double latitude_deg = 0, longitude_deg = 0;
};

struct east_north {
    double east_km = 0, north_km = 0;
};

// East/north kilometres about a centre, and back.
class local_plane {
public:
    local_plane(const ellipsoid& shape, geo_point centre);

    east_north to_plane(geo_point p) const;
    geo_point to_globe(east_north p) const;
    geo_point centre() const { return centre_; }

private:
    GeographicLib::AzimuthalEquidistant projection_;
    geo_point centre_;
};

inline constexpr std::array<int, 3> ellipse_sigmas = {1, 2, 3};

struct landing_ellipse {
    static constexpr double none = std::numeric_limits<double>::quiet_NaN();
    std::uint64_t landed = 0;  // runs with a landing point
    geo_point mean{none, none};
    double sd_east_km = none, sd_north_km = none, correlation = none;
    double semi_major_km = none, semi_minor_km = none;  // at 1 sigma
    double azimuth_deg = none;                          // of the major axis
    std::array<std::uint64_t, 3> inside{};              // runs inside the 1, 2, 3 sigma ellipses

    bool has_ellipse() const { return std::isfinite(semi_major_km); }
};

// The share of a two-dimensional normal distribution inside its k-sigma
// ellipse, 1 - exp(-k^2 / 2), for comparison with the runs inside.
inline double normal_share_inside(double k) { return 1 - std::exp(-k * k / 2); }

// The k-sigma ellipse's outline in east/north km, counterclockwise from the
// end of the major axis, `segments` points (not closed).
std::vector<east_north> ellipse_outline(const landing_ellipse& e, double k, int segments);

// Whether a point in east/north km about the mean lies inside (or on) the
// k-sigma ellipse.  An ellipse with no width (points on a line) takes only
// the distance along its major axis.
bool inside_ellipse(const landing_ellipse& e, east_north p, double k);

// The footprint from the landing points, which `scan(take)` hands over by
// calling take(geo_point) once for each, in the same order on every call
// (scan is called a few times: each pass re-reads the points, so memory does
// not grow with their number).  The last pass hands each point to
// `visit(geo_point, east_north)`, its east/north km about the mean.
template <class Scan, class Visit>
landing_ellipse landing_footprint(const ellipsoid& shape, Scan&& scan, Visit&& visit);
template <class Scan>
landing_ellipse landing_footprint(const ellipsoid& shape, Scan&& scan) {
    return landing_footprint(shape, scan, [](geo_point, east_north) {});
}

// ---- the passes, for landing_footprint ---------------------------------------

// The mean of the points as positions in space, brought down to the ellipsoid.
class centroid_pass {
public:
    explicit centroid_pass(const ellipsoid& shape);
    void take(geo_point p);
    std::uint64_t count() const { return n_; }
    geo_point result() const;

private:
    GeographicLib::Geocentric shape_;
    std::uint64_t n_ = 0;
    std::array<double, 3> sum_{};
};

// Mean and covariance of the east/north coordinates in one pass (Welford), in
// the order given.
struct plane_moments {
    std::uint64_t n = 0;
    double mean_east = 0, mean_north = 0, c_ee = 0, c_en = 0, c_nn = 0;  // sums of products of deviations
    void take(east_north p);
};

// The mean point and the ellipse's axes from the moments about `plane`.
landing_ellipse ellipse_from(const local_plane& plane, const plane_moments& m);

// Re-centres while the mean is further than this from the plane's centre.
inline constexpr double recentre_tolerance_km = 1e-9;
inline constexpr int max_recentring = 8;

template <class Scan, class Visit>
landing_ellipse landing_footprint(const ellipsoid& shape, Scan&& scan, Visit&& visit) {
    centroid_pass first(shape);
    scan([&](geo_point p) { first.take(p); });
    landing_ellipse e;
    e.landed = first.count();
    if (e.landed == 0) return e;
    local_plane plane(shape, first.result());
    plane_moments m;
    for (int i = 0;; ++i) {
        m = plane_moments{};
        scan([&](geo_point p) { m.take(plane.to_plane(p)); });
        if (std::hypot(m.mean_east, m.mean_north) <= recentre_tolerance_km || i == max_recentring) break;
        plane = local_plane(shape, plane.to_globe({m.mean_east, m.mean_north}));
    }
    e = ellipse_from(plane, m);
    scan([&](geo_point p) {
        const east_north q = plane.to_plane(p);
        const east_north about_mean{q.east_km - m.mean_east, q.north_km - m.mean_north};
        for (std::size_t k = 0; k < ellipse_sigmas.size(); ++k)
            if (inside_ellipse(e, about_mean, ellipse_sigmas[k])) ++e.inside[k];
        visit(p, about_mean);
    });
    return e;
}

}  // namespace study
