// Positions on an ellipsoid of revolution: geodetic coordinates, local axes,
// and distances and azimuths along geodesics.  Lengths in km, angles in
// degrees.  The ellipsoid library stays inside geodesy.cpp: this header
// needs nothing beyond the standard library.
#pragma once

#include <array>
#include <cstddef>

namespace sim {

using vec3 = std::array<double, 3>;

struct geodetic_point {
    double latitude_deg;   // geodetic
    double longitude_deg;  // positive east, in [-180, 180]
    double altitude_km;    // along the ellipsoid normal
};

// The local east, north and up unit vectors (the up vector is the ellipsoid
// normal) in the planet's axes.
struct local_axes {
    vec3 east, north, up;
};

// A point relative to a reference geodesic: the distance along it to the
// foot of the shortest geodesic to the point, and that shortest distance,
// positive to the right of the reference's direction (looking along it).
struct track_offset {
    double along_km;
    double cross_km;
};

// An ellipsoid: equatorial radius a (km) and flattening f in [0, 1).
// Construction allocates nothing; not copyable (it holds the library's
// objects in place).
class ellipsoid {
public:
    ellipsoid(double a_km, double flattening);
    ~ellipsoid();
    ellipsoid(const ellipsoid&) = delete;
    ellipsoid& operator=(const ellipsoid&) = delete;

    // Planet-fixed Cartesian (x through longitude 0 on the equator, z north) to geodetic, and back.
    geodetic_point to_geodetic(const vec3& position_km) const;
    vec3 to_cartesian(const geodetic_point& p) const;
    local_axes axes_at(double latitude_deg, double longitude_deg) const;

    // The shortest geodesic from 1 to 2: its length and its azimuth (from
    // north, clockwise) at the start.
    struct inverse_solution {
        double distance_km;
        double azimuth_deg;
    };
    inverse_solution inverse(double lat1_deg, double lon1_deg, double lat2_deg, double lon2_deg) const;

    // A point relative to the geodesic that leaves (lat0, lon0) at azimuth0.
    track_offset offset_from(double lat0_deg, double lon0_deg, double azimuth0_deg, double lat_deg,
                             double lon_deg) const;

private:
    friend class geodesic_track;
    struct parts;
    static constexpr std::size_t parts_size = 640;
    const parts& impl() const noexcept;
    alignas(std::max_align_t) unsigned char storage_[parts_size];
};

// The offsets of a sequence of points from one reference geodesic, as
// offset_from gives them (to 1e-9 km), for points that follow one another
// (a flight's records): one geodesic line for them all, and each foot
// searched from the last ones, extrapolated, so that a point costs about
// two inverse solutions instead of a new line and three or four.  Far along
// the reference (beyond a quarter of the equator's length either way) each
// point is solved afresh from the start, as offset_from does, so that the
// foot is the one offset_from finds.  Allocates nothing; not copyable.
class geodesic_track {
public:
    geodesic_track(const ellipsoid& e, double lat0_deg, double lon0_deg, double azimuth0_deg);
    ~geodesic_track();
    geodesic_track(const geodesic_track&) = delete;
    geodesic_track& operator=(const geodesic_track&) = delete;

    track_offset offset(double lat_deg, double lon_deg);

private:
    static constexpr std::size_t line_size = 576;
    const ellipsoid& earth_;
    alignas(std::max_align_t) unsigned char line_[line_size];
    double last_ = 0, before_ = 0;  // the last two feet (km along)
    int known_ = 0;                 // how many of them there are (up to 2)
};

}  // namespace sim
