// The landing footprint against independent computations: a brute-force
// reading of a runs.csv-like table (geodesics from the mean point, a two-pass
// covariance in long double, the axes by searching the direction of largest
// spread, the runs inside by the inverse covariance), and a symmetric case
// whose ellipse is known in closed form.
#include <gtest/gtest.h>

#include <GeographicLib/Geodesic.hpp>
#include <cmath>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "study/ellipse.hpp"

namespace {

constexpr double deg = std::numbers::pi / 180;
const study::ellipsoid wgs84{6378.137, 1 / 298.257223563};

// A table as runs.csv holds it: run,status,touchdown_latitude_deg,
// touchdown_longitude_deg, the runs that did not land with empty cells.  The
// landing points spread along an azimuth of 60 degrees about a point by the
// antimeridian, so the footprint straddles it.
std::string landing_table(std::size_t runs) {
    const GeographicLib::Geodesic g(wgs84.equatorial_radius_km * 1000, wgs84.flattening);
    std::mt19937_64 random(7);
    std::normal_distribution<double> along(0, 80), across(0, 15);
    std::ostringstream t;
    t.precision(17);
    t << "run,status,touchdown_latitude_deg,touchdown_longitude_deg\n";
    for (std::size_t i = 0; i < runs; ++i) {
        if (i % 17 == 5) {
            t << i << ",record_limit,,\n";
            continue;
        }
        const double u = along(random) + 30, v = across(random);
        const double east = u * std::sin(60 * deg) - v * std::cos(60 * deg);
        const double north = u * std::cos(60 * deg) + v * std::sin(60 * deg);
        double lat = 0, lon = 0;
        g.Direct(-35, 179.9, std::atan2(east, north) / deg, std::hypot(east, north) * 1000, lat, lon);
        t << i << ",landed," << lat << "," << lon << "\n";
    }
    return t.str();
}

// Hands the landed rows' points to `take`, as the study re-reads runs.csv.
auto table_scan(const std::string& table) {
    return [&table](auto&& take) {
        std::istringstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::vector<std::string> f;
            std::istringstream cells(line);
            for (std::string c; std::getline(cells, c, ',');) f.push_back(c);
            if (f.size() == 4 && !f[2].empty()) take(study::geo_point{std::stod(f[2]), std::stod(f[3])});
        }
    };
}

struct brute_force {
    long double var_e = 0, var_n = 0, cov = 0, mean_e = 0, mean_n = 0;
    std::vector<std::array<long double, 2>> points;
};

// East/north by the geodesic from the centre, its length and azimuth.
brute_force east_north_about(const std::string& table, study::geo_point centre) {
    const GeographicLib::Geodesic g(wgs84.equatorial_radius_km * 1000, wgs84.flattening);
    brute_force b;
    table_scan(table)([&](study::geo_point p) {
        double s12 = 0, azi1 = 0, azi2 = 0;
        g.Inverse(centre.latitude_deg, centre.longitude_deg, p.latitude_deg, p.longitude_deg, s12, azi1, azi2);
        b.points.push_back({s12 / 1000 * std::sin(azi1 * deg), s12 / 1000 * std::cos(azi1 * deg)});
    });
    const auto n = static_cast<long double>(b.points.size());
    for (const auto& p : b.points) b.mean_e += p[0] / n, b.mean_n += p[1] / n;
    for (const auto& p : b.points) {
        b.var_e += (p[0] - b.mean_e) * (p[0] - b.mean_e) / (n - 1);
        b.var_n += (p[1] - b.mean_n) * (p[1] - b.mean_n) / (n - 1);
        b.cov += (p[0] - b.mean_e) * (p[1] - b.mean_n) / (n - 1);
    }
    return b;
}

// The variance of the points along the azimuth `a` (degrees).
long double spread_along(const brute_force& b, long double a) {
    long double sum = 0;
    const long double s = std::sin(a * deg), c = std::cos(a * deg);
    for (const auto& p : b.points) {
        const long double x = (p[0] - b.mean_e) * s + (p[1] - b.mean_n) * c;
        sum += x * x;
    }
    return sum / static_cast<long double>(b.points.size() - 1);
}

// The azimuth in [0, 180) of the largest spread: a scan by 0.1 degrees, then
// a ternary search about the best.
long double widest_azimuth(const brute_force& b) {
    long double best = 0;
    for (int i = 1; i < 1800; ++i)
        if (spread_along(b, i / 10.0L) > spread_along(b, best)) best = i / 10.0L;
    long double lo = best - 0.1L, hi = best + 0.1L;
    for (int i = 0; i < 200; ++i) {
        const long double m1 = lo + (hi - lo) / 3, m2 = hi - (hi - lo) / 3;
        (spread_along(b, m1) < spread_along(b, m2) ? lo : hi) = spread_along(b, m1) < spread_along(b, m2) ? m1 : m2;
    }
    const long double a = (lo + hi) / 2;
    return a < 0 ? a + 180 : (a >= 180 ? a - 180 : a);
}

TEST(LandingEllipse, AgreesWithABruteForceReadingOfTheRuns) {
    const std::string table = landing_table(2000);
    const study::landing_ellipse e = study::landing_footprint(wgs84, table_scan(table));
    EXPECT_EQ(e.landed, 2000U - 118U);  // every 17th from run 5 did not land

    // The mean point: the geodesic east/north about it average to zero.
    const brute_force b = east_north_about(table, e.mean);
    EXPECT_LT(std::hypot(static_cast<double>(b.mean_e), static_cast<double>(b.mean_n)), 1e-5);

    EXPECT_NEAR(e.sd_east_km, std::sqrt(static_cast<double>(b.var_e)), 1e-9);
    EXPECT_NEAR(e.sd_north_km, std::sqrt(static_cast<double>(b.var_n)), 1e-9);
    const long double azimuth = widest_azimuth(b);
    EXPECT_NEAR(e.azimuth_deg, static_cast<double>(azimuth), 1e-6);
    EXPECT_NEAR(e.semi_major_km, std::sqrt(static_cast<double>(spread_along(b, azimuth))), 1e-9);
    EXPECT_NEAR(e.semi_minor_km, std::sqrt(static_cast<double>(spread_along(b, azimuth + 90))), 1e-9);

    // Runs inside each ellipse: Mahalanobis distances by the inverse covariance.
    const long double det = b.var_e * b.var_n - b.cov * b.cov;
    std::array<std::uint64_t, 3> inside{};
    for (const auto& p : b.points) {
        const long double x = p[0] - b.mean_e, y = p[1] - b.mean_n;
        const long double d2 = (b.var_n * x * x - 2 * b.cov * x * y + b.var_e * y * y) / det;
        for (std::size_t k = 0; k < 3; ++k) inside[k] += d2 <= (k + 1) * (k + 1) ? 1 : 0;
    }
    EXPECT_EQ(e.inside, inside);
    std::printf("brute force: mean offset %.3g km, semi-axes %.9f / %.9f km (ours %.9f / %.9f), azimuth %.9f deg "
                "(ours %.9f), inside %llu %llu %llu of %llu\n",
                std::hypot(static_cast<double>(b.mean_e), static_cast<double>(b.mean_n)),
                std::sqrt(static_cast<double>(spread_along(b, azimuth))),
                std::sqrt(static_cast<double>(spread_along(b, azimuth + 90))), e.semi_major_km, e.semi_minor_km,
                static_cast<double>(azimuth), e.azimuth_deg, static_cast<unsigned long long>(inside[0]),
                static_cast<unsigned long long>(inside[1]), static_cast<unsigned long long>(inside[2]),
                static_cast<unsigned long long>(e.landed));
}

// Four points at +-a along azimuth 30 and +-b across it: mean at the centre,
// semi-axes a and b times sqrt(2/3) (the sample variance of two +-a and two
// zeros), all four at Mahalanobis distance sqrt(3/2).
TEST(LandingEllipse, SymmetricCrossInClosedForm) {
    const GeographicLib::Geodesic g(wgs84.equatorial_radius_km * 1000, wgs84.flattening);
    const double a = 120, b = 40;
    std::vector<study::geo_point> pts;
    for (const auto& [azimuth, distance] : {std::pair{30.0, a}, {210.0, a}, {120.0, b}, {300.0, b}}) {
        double lat = 0, lon = 0;
        g.Direct(52, 5, azimuth, distance * 1000, lat, lon);
        pts.push_back({lat, lon});
    }
    const auto scan = [&](auto&& take) {
        for (const auto& p : pts) take(p);
    };
    std::vector<study::east_north> points;
    const study::landing_ellipse e =
        study::landing_footprint(wgs84, scan, [&](study::geo_point, study::east_north q) { points.push_back(q); });
    EXPECT_NEAR(e.mean.latitude_deg, 52, 1e-8);
    EXPECT_NEAR(e.mean.longitude_deg, 5, 1e-8);
    EXPECT_NEAR(e.semi_major_km, a * std::sqrt(2.0 / 3), 1e-8);
    EXPECT_NEAR(e.semi_minor_km, b * std::sqrt(2.0 / 3), 1e-8);
    EXPECT_NEAR(e.azimuth_deg, 30, 1e-8);
    EXPECT_EQ(e.inside, (std::array<std::uint64_t, 3>{0, 4, 4}));
    ASSERT_EQ(points.size(), 4U);
    EXPECT_NEAR(points[0].east_km, a * std::sin(30 * deg), 1e-8);
    EXPECT_NEAR(points[0].north_km, a * std::cos(30 * deg), 1e-8);

    // The outline starts at the end of the major axis and lies on the ellipse.
    const auto ring = study::ellipse_outline(e, 2, 8);
    ASSERT_EQ(ring.size(), 8U);
    EXPECT_NEAR(ring[0].east_km, 2 * e.semi_major_km * std::sin(30 * deg), 1e-8);
    for (const auto& p : ring) {
        EXPECT_TRUE(study::inside_ellipse(e, {p.east_km * 0.999, p.north_km * 0.999}, 2));
        EXPECT_FALSE(study::inside_ellipse(e, {p.east_km * 1.001, p.north_km * 1.001}, 2));
    }
}

TEST(LandingEllipse, TooFewPointsGiveNoEllipse) {
    const std::vector<study::geo_point> one = {{10, 20}};
    const auto scan_one = [&](auto&& take) {
        for (const auto& p : one) take(p);
    };
    const study::landing_ellipse e = study::landing_footprint(wgs84, scan_one);
    EXPECT_EQ(e.landed, 1U);
    EXPECT_NEAR(e.mean.latitude_deg, 10, 1e-9);
    EXPECT_FALSE(e.has_ellipse());
    EXPECT_EQ(e.inside, (std::array<std::uint64_t, 3>{}));
    const study::landing_ellipse none = study::landing_footprint(wgs84, [](auto&&) {});
    EXPECT_EQ(none.landed, 0U);
    EXPECT_TRUE(std::isnan(none.mean.latitude_deg));

    // Points along the equator: no width, the major axis east.
    const std::vector<study::geo_point> line = {{0, -1}, {0, 0}, {0, 1}};
    const auto scan_line = [&](auto&& take) {
        for (const auto& p : line) take(p);
    };
    const study::landing_ellipse flat = study::landing_footprint(wgs84, scan_line);
    EXPECT_LT(flat.semi_minor_km, 1e-9);
    EXPECT_NEAR(flat.semi_major_km, 111.319490793, 1e-6);  // a degree of the equator
    EXPECT_NEAR(flat.azimuth_deg, 90, 1e-6);
    EXPECT_EQ(flat.inside[1], 3U);  // the ends lie on the 1-sigma ellipse, within rounding
    EXPECT_EQ(flat.inside[2], 3U);
}

}  // namespace
