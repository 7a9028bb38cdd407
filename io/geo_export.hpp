// Map exports: a flight's ground track and its entry and landing points, or a
// study's landing points and ellipses, as GeoJSON (RFC 7946) or KML.
//
// Positions are geodetic latitude and longitude in degrees (longitude east
// positive) and the height above the ellipsoid.  GeoJSON writes a position as
// [longitude, latitude, height in m]; KML as "longitude,latitude,height".
// Numbers are the shortest text that reads back as the same double, written
// without the locale, so the bytes are the same on every machine; a
// non-finite number is JSON null (KML: an empty value).  Names and texts may
// hold any bytes: invalid UTF-8 and control characters become U+FFFD.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace io {

struct geo_position {
    double latitude_deg = 0, longitude_deg = 0, altitude_km = 0;
};

// One sample of a ground track.
struct geo_sample {
    double t_s = 0;
    geo_position at;
};

// Properties in the order given: a number, a text, or a list of numbers.
using geo_value = std::variant<double, std::string, std::vector<double>>;
using geo_properties = std::vector<std::pair<std::string, geo_value>>;

// point: one position.  points: several (GeoJSON MultiPoint, KML
// MultiGeometry).  line: a path.  ring: a closed outline (an ellipse), given
// without repeating the first position; the writers close it.
enum class geo_shape { point, points, line, ring };

struct geo_feature {
    std::string name;
    geo_shape shape = geo_shape::point;
    std::vector<geo_position> positions;
    geo_properties properties;
};

struct geo_document {
    std::string name;
    std::vector<geo_feature> features;
};

// A flight: the track as a line (with the sample times as its property
// "t_s"), then the entry and the landing point with their properties.
geo_document flight_document(const std::string& name, const std::vector<geo_sample>& track,
                             geo_properties entry, geo_properties landing);

enum class geo_format { geojson, kml };

// A document written as it goes, each piece handed to `out`: whole features,
// or a feature of shape `points` whose positions come one at a time (a
// study's landing points, too many to hold).  begin, the features, end: the
// bytes of geojson_text or kml_text for the same document.
class geo_writer {
public:
    geo_writer(geo_format format, std::function<void(std::string_view)> out)
        : format_(format), out_(std::move(out)) {}
    void begin(const std::string& document_name);
    void feature(const geo_feature& f);
    // A `points` feature, its positions left out of `f`: point() each, then points_end().
    void points_begin(const geo_feature& f);
    void point(const geo_position& p);
    void points_end();
    void end();

private:
    void open(const geo_feature& f);  // the feature up to its geometry
    geo_format format_;
    std::function<void(std::string_view)> out_;
    bool first_feature_ = true, first_point_ = true;
};

// A FeatureCollection.  A line that crosses the antimeridian (consecutive
// longitudes more than 180 degrees apart) becomes a MultiLineString cut at
// +-180 degrees; a ring is written counterclockwise (the right-hand rule).
std::string geojson_text(const geo_document&);

// A KML 2.2 document: one Placemark per feature, its properties as
// ExtendedData; lines and rings at absolute heights.
std::string kml_text(const geo_document&);

// `text` with invalid UTF-8 sequences and C0 control characters (tab and
// line feed too: a name is one line) and DEL replaced by U+FFFD.
std::string clean_utf8(const std::string& text);

}  // namespace io
