/*
 * Turns a geo_document of named features into GeoJSON or KML text. geo_writer emits a document
 * piece by piece through a callback: begin, then feature per feature (or points_begin, point per
 * point, points_end for a point set streamed without a vector), then end; first_feature_ and
 * first_point_ place the commas. The text helpers force UTF-8, escape per format and print
 * non-finite numbers as null or empty. GeoJSON lines are split at the antimeridian, while KML
 * lines are left whole and tessellated. flight_document builds the three features that flight_map
 * uses.
 */
#include "io/geo_export.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "io/number_text.hpp"

namespace io {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr double metres_per_km = 1000;
constexpr double half_turn_deg = 180;

// The length of the valid UTF-8 sequence at `i`, or 0.
std::size_t utf8_length(const std::string& s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b = byte(i);
    if (b < 0x80) return 1;
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the bounds of the second byte
    // The narrower second-byte bounds for lead bytes E0, ED, F0 and F4 reject overlong forms,
    // surrogates and code points above the Unicode range, as UTF-8 requires.
    if (b >= 0xC2 && b <= 0xDF) n = 2;
    else if (b >= 0xE0 && b <= 0xEF) n = 3, lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
    else if (b >= 0xF0 && b <= 0xF4) n = 4, lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
    else return 0;
    if (i + n > s.size() || byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    return n;
}

std::string json_string(const std::string& s) {
    return nlohmann::json(clean_utf8(s)).dump();
}

// JSON has no NaN or infinity, so non-finite values become null.
std::string json_number(double x) { return std::isfinite(x) ? shortest_text(x) : "null"; }

struct json_value_text {
    std::string operator()(double x) const { return json_number(x); }
    std::string operator()(const std::string& s) const { return json_string(s); }
    std::string operator()(const std::vector<double>& xs) const {
        std::string t = "[";
        for (std::size_t i = 0; i < xs.size(); ++i) t += (i > 0 ? "," : "") + json_number(xs[i]);
        return t + "]";
    }
};

std::string json_position(const geo_position& p) {
    // GeoJSON orders longitude, latitude, altitude, and altitude is in metres.
    return "[" + json_number(p.longitude_deg) + "," + json_number(p.latitude_deg) + "," +
           json_number(p.altitude_km * metres_per_km) + "]";
}

std::string json_positions(const std::vector<geo_position>& ps) {
    std::string t = "[";
    for (std::size_t i = 0; i < ps.size(); ++i) t += (i > 0 ? "," : "") + json_position(ps[i]);
    return t + "]";
}

// A path split where it crosses the antimeridian, the crossing point
// interpolated linearly in longitude and ending one piece and starting the next.
std::vector<std::vector<geo_position>> cut_at_antimeridian(const std::vector<geo_position>& ps) {
    std::vector<std::vector<geo_position>> pieces(1);
    for (std::size_t i = 0; i < ps.size(); ++i) {
        // A longitude jump of more than half a turn between neighbours is taken as a crossing, not
        // a trip the long way round.
        if (i > 0 && std::abs(ps[i].longitude_deg - ps[i - 1].longitude_deg) > half_turn_deg) {
            const geo_position& a = ps[i - 1];
            const geo_position& b = ps[i];
            const double edge = a.longitude_deg < 0 ? -half_turn_deg : half_turn_deg;
            const double b_lon = b.longitude_deg + 2 * edge;  // b on a's side of the antimeridian
            // Example: a at 179, b at -179; the edge is 180, b_lon is 181 and f is 0.5, so the
            // crossing is midway at 180 and the next piece starts at -180.
            const double f = (edge - a.longitude_deg) / (b_lon - a.longitude_deg);
            const geo_position cross{a.latitude_deg + f * (b.latitude_deg - a.latitude_deg), edge,
                                     a.altitude_km + f * (b.altitude_km - a.altitude_km)};
            pieces.back().push_back(cross);
            pieces.emplace_back(1, geo_position{cross.latitude_deg, -edge, cross.altitude_km});
        }
        pieces.back().push_back(ps[i]);
    }
    return pieces;
}

// The ring closed, counterclockwise in longitude and latitude.
std::vector<geo_position> closed_ring(std::vector<geo_position> ring) {
    // Shoelace sum over the open ring; a negative sum means clockwise, so the ring is reversed. An
    // empty ring skips the loop, so the modulo never divides by zero.
    double twice_area = 0;
    for (std::size_t i = 0; i < ring.size(); ++i) {
        const geo_position& a = ring[i];
        const geo_position& b = ring[(i + 1) % ring.size()];
        twice_area += a.longitude_deg * b.latitude_deg - b.longitude_deg * a.latitude_deg;
    }
    if (twice_area < 0) std::reverse(ring.begin(), ring.end());
    // The first position is repeated to close the ring; an empty ring stays empty.
    if (!ring.empty()) ring.push_back(ring.front());
    return ring;
}

std::string json_geometry(const geo_feature& f) {
    switch (f.shape) {
        case geo_shape::point:
            return "{\"type\":\"Point\",\"coordinates\":" +
                   (f.positions.empty() ? std::string("[]") : json_position(f.positions.front())) + "}";
        case geo_shape::points: return "{\"type\":\"MultiPoint\",\"coordinates\":" + json_positions(f.positions) + "}";
        case geo_shape::ring:
            return "{\"type\":\"Polygon\",\"coordinates\":[" + json_positions(closed_ring(f.positions)) + "]}";
        case geo_shape::line: break;
    }
    const auto pieces = cut_at_antimeridian(f.positions);
    // With no crossing the path stays one LineString; otherwise each piece is a line of a
    // MultiLineString.
    if (pieces.size() == 1) return "{\"type\":\"LineString\",\"coordinates\":" + json_positions(pieces[0]) + "}";
    std::string t = "{\"type\":\"MultiLineString\",\"coordinates\":[";
    for (std::size_t i = 0; i < pieces.size(); ++i) t += (i > 0 ? "," : "") + json_positions(pieces[i]);
    return t + "]}";
}

std::string xml_text(const std::string& s) {
    std::string t;
    // Cleaned first, so invalid bytes and control characters are already replaced before escaping.
    for (const char c : clean_utf8(s)) {
        switch (c) {
            case '&': t += "&amp;"; break;
            case '<': t += "&lt;"; break;
            case '>': t += "&gt;"; break;
            case '"': t += "&quot;"; break;
            case '\'': t += "&apos;"; break;
            default: t += c;
        }
    }
    return t;
}

// KML has no null, so a non-finite value is left empty.
std::string kml_number(double x) { return std::isfinite(x) ? shortest_text(x) : ""; }

struct kml_value_text {
    std::string operator()(double x) const { return kml_number(x); }
    std::string operator()(const std::string& s) const { return xml_text(s); }
    std::string operator()(const std::vector<double>& xs) const {
        std::string t;
        for (std::size_t i = 0; i < xs.size(); ++i) t += (i > 0 ? " " : "") + kml_number(xs[i]);
        return t;
    }
};

std::string kml_coordinates(const std::vector<geo_position>& ps) {
    std::string t = "<coordinates>";
    for (std::size_t i = 0; i < ps.size(); ++i)
        t += (i > 0 ? " " : "") + kml_number(ps[i].longitude_deg) + "," + kml_number(ps[i].latitude_deg) + "," +
             kml_number(ps[i].altitude_km * metres_per_km);
    return t + "</coordinates>";
}

// One point of a MultiGeometry.
std::string kml_point(const geo_position& p) {
    return "<Point><altitudeMode>absolute</altitudeMode>" + kml_coordinates({p}) + "</Point>";
}

std::string kml_geometry(const geo_feature& f) {
    switch (f.shape) {
        case geo_shape::point:
            return "<Point><altitudeMode>absolute</altitudeMode>" + kml_coordinates(f.positions) + "</Point>";
        case geo_shape::points: {
            std::string t = "<MultiGeometry>";
            for (const geo_position& p : f.positions) t += kml_point(p);
            return t + "</MultiGeometry>";
        }
        case geo_shape::line:
            // Not cut at the antimeridian; tessellate lets the viewer draw each segment along the
            // ground.
            return "<LineString><tessellate>1</tessellate><altitudeMode>absolute</altitudeMode>" +
                   kml_coordinates(f.positions) + "</LineString>";
        case geo_shape::ring: break;
    }
    return "<Polygon><tessellate>1</tessellate><outerBoundaryIs><LinearRing>" +
           kml_coordinates(closed_ring(f.positions)) + "</LinearRing></outerBoundaryIs></Polygon>";
}

}  // namespace

std::string clean_utf8(const std::string& text) {
    std::string t;
    t.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        const std::size_t n = utf8_length(text, i);
        // Control characters, tab and LF included, are replaced like invalid bytes.
        const bool control = n == 1 && (b < 0x20 || b == 0x7F);
        if (n == 0 || control) {
            t += replacement;
            // Only one byte is skipped, so each bad byte of a broken sequence yields its own
            // replacement.
            ++i;
        } else {
            t.append(text, i, n);
            i += n;
        }
    }
    return t;
}

geo_document flight_document(const std::string& name, const std::vector<geo_sample>& track,
                             geo_properties entry, geo_properties landing) {
    geo_document d{name, {}};
    geo_feature line{"ground track", geo_shape::line, {}, {}};
    std::vector<double> times;
    for (const geo_sample& s : track) {
        line.positions.push_back(s.at);
        times.push_back(s.t_s);
    }
    // The times run parallel to the positions, one t_s per coordinate.
    line.properties.emplace_back("t_s", std::move(times));
    d.features.push_back(std::move(line));
    // With an empty track only the line feature exists, so callers cannot assume three features.
    if (!track.empty()) {
        d.features.push_back({"entry", geo_shape::point, {track.front().at}, std::move(entry)});
        d.features.push_back({"landing", geo_shape::point, {track.back().at}, std::move(landing)});
    }
    return d;
}

void geo_writer::begin(const std::string& document_name) {
    if (format_ == geo_format::geojson)
        out_("{\"type\":\"FeatureCollection\",\"name\":" + json_string(document_name) + ",\"features\":[");
    else
        out_("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kml xmlns=\"http://www.opengis.net/kml/2.2\">\n"
             "<Document><name>" + xml_text(document_name) + "</name>\n");
    first_feature_ = true;
}

void geo_writer::open(const geo_feature& f) {
    std::string t;
    if (format_ == geo_format::geojson) {
        t = first_feature_ ? "\n" : ",\n";
        t += "{\"type\":\"Feature\",\"properties\":{\"name\":" + json_string(f.name);
        // Property values keep their type: numbers, strings or arrays, through json_value_text.
        for (const auto& [key, value] : f.properties) t += "," + json_string(key) + ":" + std::visit(json_value_text{}, value);
        t += "},\"geometry\":";
    } else {
        t = "<Placemark><name>" + xml_text(f.name) + "</name>";
        if (!f.properties.empty()) {
            t += "<ExtendedData>";
            for (const auto& [key, value] : f.properties)
                t += "<Data name=\"" + xml_text(key) + "\"><value>" + std::visit(kml_value_text{}, value) +
                     "</value></Data>";
            t += "</ExtendedData>";
        }
    }
    // Cleared here, so every feature after the first is preceded by a comma.
    first_feature_ = false;
    out_(t);
}

void geo_writer::feature(const geo_feature& f) {
    open(f);
    // open left the feature object unclosed; the geometry goes in and the closing brace or
    // Placemark tag ends it.
    out_(format_ == geo_format::geojson ? json_geometry(f) + "}" : kml_geometry(f) + "</Placemark>\n");
}

void geo_writer::points_begin(const geo_feature& f) {
    open(f);
    out_(format_ == geo_format::geojson ? "{\"type\":\"MultiPoint\",\"coordinates\":[" : "<MultiGeometry>");
    first_point_ = true;
}

void geo_writer::point(const geo_position& p) {
    if (format_ == geo_format::geojson) out_((first_point_ ? "" : ",") + json_position(p));
    else out_(kml_point(p));
    first_point_ = false;
}

// Closes the coordinates array, the geometry and the feature opened by points_begin.
void geo_writer::points_end() { out_(format_ == geo_format::geojson ? "]}}" : "</MultiGeometry></Placemark>\n"); }

void geo_writer::end() { out_(format_ == geo_format::geojson ? "\n]}\n" : "</Document>\n</kml>\n"); }

namespace {

std::string document_text(geo_format format, const geo_document& d) {
    std::string t;
    // The callback appends every piece, so the whole document is built in memory.
    geo_writer w(format, [&t](std::string_view piece) { t += piece; });
    w.begin(d.name);
    for (const geo_feature& f : d.features) w.feature(f);
    w.end();
    return t;
}

}  // namespace

std::string geojson_text(const geo_document& d) { return document_text(geo_format::geojson, d); }

std::string kml_text(const geo_document& d) { return document_text(geo_format::kml, d); }

}  // namespace io
