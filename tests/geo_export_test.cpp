// The map exports on a synthetic flight: GeoJSON that parses back with the
// positions in [longitude, latitude, metres] order, KML that is well formed,
// hostile names escaped, the antimeridian cut.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "io/geo_export.hpp"

namespace {

using nlohmann::json;

// Builds five samples, 10 s apart, each given as latitude, longitude and kilometres; the first
// list of figures is expected on the "entry" point and the second on the landing point, as the
// tests below read them.
io::geo_document synthetic_flight(const std::string& name) {
    std::vector<io::geo_sample> track;
    // Each step goes 0.25° south and 0.5° east and drops 30 km, so at i = 4 the sample is at t =
    // 40, longitude 1.875, latitude 50.5 and altitude 0.
    for (int i = 0; i <= 4; ++i)
        track.push_back({10.0 * i, {51.5 - 0.25 * i, -0.125 + 0.5 * i, 120.0 - 30.0 * i}});
    return io::flight_document(name, track, {{"speed_km_s", 7.8}, {"label", std::string("a \"quoted\" <entry>")}},
                               {{"downrange_km", 1234.5}, {"crossrange_km", std::nan("")}});
}

// The expected document has three features: the track as a line, then the entry point, then the
// landing point.
TEST(GeoJson, ParsesBackWithLongitudeFirstAndMetres) {
    const json d = json::parse(io::geojson_text(synthetic_flight("capsule")));
    EXPECT_EQ(d["type"], "FeatureCollection");
    ASSERT_EQ(d["features"].size(), 3U);
    const json& line = d["features"][0];
    EXPECT_EQ(line["geometry"]["type"], "LineString");
    const json& first = line["geometry"]["coordinates"][0];
    // The sample gave latitude first; GeoJSON puts longitude first, and the 120 km altitude comes
    // out as 120000 m.
    EXPECT_EQ(first[0].get<double>(), -0.125);  // longitude
    EXPECT_EQ(first[1].get<double>(), 51.5);    // latitude
    EXPECT_EQ(first[2].get<double>(), 120000);  // metres
    EXPECT_EQ(line["properties"]["t_s"].size(), 5U);
    EXPECT_EQ(line["properties"]["t_s"][4].get<double>(), 40);

    const json& entry = d["features"][1];
    EXPECT_EQ(entry["geometry"]["type"], "Point");
    EXPECT_EQ(entry["properties"]["name"], "entry");
    EXPECT_EQ(entry["properties"]["label"], "a \"quoted\" <entry>");
    const json& landing = d["features"][2];
    // The landing takes the last sample: -0.125 + 4 × 0.5 = 1.875 and 120 − 4 × 30 = 0.
    EXPECT_EQ(landing["geometry"]["coordinates"][0].get<double>(), 1.875);
    EXPECT_EQ(landing["geometry"]["coordinates"][2].get<double>(), 0);
    EXPECT_EQ(landing["properties"]["downrange_km"].get<double>(), 1234.5);
    // JSON has no NaN, so a missing figure must be written as null for the text to parse.
    EXPECT_TRUE(landing["properties"]["crossrange_km"].is_null());  // NaN: no such figure
}

// 0.1 + 0.2 needs 17 significant digits to read back as the same double; the exported text must
// carry exactly those digits, with nothing padded or lost.
TEST(GeoJson, NumbersAreShortestRoundTrip) {
    const double awkward = 0.1 + 0.2;  // 0.30000000000000004
    io::geo_document d{"n", {{"p", io::geo_shape::point, {{awkward, 1e-300, 1.5}}, {{"x", 1e21}}}}};
    const std::string text = io::geojson_text(d);
    // The position {awkward, 1e-300, 1.5} is latitude, longitude, kilometres, so it is written as
    // longitude, latitude, metres.
    EXPECT_NE(text.find("[1e-300,0.30000000000000004,1500]"), std::string::npos) << text;
    EXPECT_NE(text.find("\"x\":1e+21"), std::string::npos) << text;
    EXPECT_EQ(json::parse(text)["features"][0]["geometry"]["coordinates"][1].get<double>(), awkward);
}

TEST(GeoJson, RingsAreClosedCounterclockwise) {
    // A clockwise square (seen with east right and north up).
    io::geo_document d{"r", {{"ellipse", io::geo_shape::ring, {{1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 0}}, {}}}};
    // With longitude as x and latitude as y, the input runs (0,1) → (1,1) → (1,0) → (0,0), which
    // is clockwise; the export must reverse it and repeat the first point, giving five entries.
    const json ring = json::parse(io::geojson_text(d))["features"][0]["geometry"]["coordinates"][0];
    ASSERT_EQ(ring.size(), 5U);
    EXPECT_EQ(ring[0], ring[4]);
    // Shoelace sum over the closed ring: it is positive only when the ring turns counterclockwise.
    double twice_area = 0;
    for (std::size_t i = 0; i + 1 < ring.size(); ++i)
        twice_area += ring[i][0].get<double>() * ring[i + 1][1].get<double>() -
                      ring[i + 1][0].get<double>() * ring[i][1].get<double>();
    EXPECT_GT(twice_area, 0);
}

TEST(GeoExport, ManyPointsAreOneFeature) {
    io::geo_document d{"p", {{"landings", io::geo_shape::points, {{1, 2, 0}, {3, 4, 0}, {5, 6, 0}}, {}}}};
    const json g = json::parse(io::geojson_text(d))["features"][0]["geometry"];
    EXPECT_EQ(g["type"], "MultiPoint");
    // One points feature becomes a single MultiPoint, with each position swapped, so {1, 2, 0}
    // becomes [2,1,0].
    EXPECT_EQ(g["coordinates"], json::parse("[[2,1,0],[4,3,0],[6,5,0]]"));
    const std::string kml = io::kml_text(d);
    EXPECT_NE(kml.find("<MultiGeometry><Point><altitudeMode>absolute</altitudeMode><coordinates>2,1,0</coordinates>"
                       "</Point><Point>"),
              std::string::npos)
        << kml;
}

// The writer hands each piece of text to the callback. Calls go begin, then features, then
// points_begin, point for each position and points_end, then end. The empty list checks that no
// stray separator is left. The name "d <&>" makes the streamed header go through escaping too.
TEST(GeoExport, StreamedPointsWriteTheWholeDocumentsBytes) {
    // Points streamed one by one, with features before and after them, and
    // none at all: the same text as the document held whole.
    const io::geo_feature mean{"mean", io::geo_shape::point, {{7, 8, 0}}, {{"n", 3.0}}};
    for (const std::vector<io::geo_position>& points :
         {std::vector<io::geo_position>{{1, 2, 0}, {3, 4, 0}, {5, 6, 0}}, std::vector<io::geo_position>{}}) {
        const io::geo_feature landings{"landings", io::geo_shape::points, points, {{"landed", 3.0}}};
        const io::geo_document whole{"d <&>", {mean, landings, mean}};
        for (const io::geo_format format : {io::geo_format::geojson, io::geo_format::kml}) {
            std::string streamed;
            io::geo_writer w(format, [&streamed](std::string_view piece) { streamed += piece; });
            w.begin(whole.name);
            w.feature(mean);
            // The feature passed here has no positions; they arrive one at a time through point().
            w.points_begin({landings.name, landings.shape, {}, landings.properties});
            for (const io::geo_position& p : points) w.point(p);
            w.points_end();
            w.feature(mean);
            w.end();
            EXPECT_EQ(streamed, format == io::geo_format::geojson ? io::geojson_text(whole) : io::kml_text(whole));
        }
    }
}

TEST(GeoJson, TrackAcrossTheAntimeridianIsCut) {
    const std::vector<io::geo_sample> track = {{0, {10, 179, 50}}, {1, {12, -179, 30}}, {2, {14, -178, 10}}};
    // The track goes from longitude 179 to −179, which is 2° across 180°, so the crossing lies
    // half way between the first two samples.
    const json g = json::parse(io::geojson_text(io::flight_document("x", track, {}, {})))["features"][0]["geometry"];
    ASSERT_EQ(g["type"], "MultiLineString");
    ASSERT_EQ(g["coordinates"].size(), 2U);
    const json& end = g["coordinates"][0].back();
    const json& start = g["coordinates"][1].front();
    EXPECT_EQ(end[0].get<double>(), 180);
    EXPECT_EQ(start[0].get<double>(), -180);
    // Half way from latitude 10 to 12 is 11, and half way from 50 km to 30 km is 40 km, which is
    // 40000 m.
    EXPECT_EQ(end[1].get<double>(), 11);  // half way in longitude, half way in latitude
    EXPECT_EQ(start[1].get<double>(), 11);
    EXPECT_EQ(end[2].get<double>(), 40000);
}

// Names with quotes, markup, control bytes and broken UTF-8 survive both
// formats; every control character (a name is one line) and every byte that
// is not UTF-8 text becomes U+FFFD.
TEST(GeoExport, HostileNamesAreEscaped) {
    // In the first name, the bytes \x01, \x1b and \x7f are controls, \xff is never UTF-8, and \xc3
    // lacks a continuation byte before "(". Each of these five becomes U+FFFD, while é is kept.
    const std::pair<std::string, std::string> names[] = {
        {std::string("cap\"sule</name><x>&amp;'\x01\x1b[31m\x7f") + "\xff\xc3(" + "é",
         "cap\"sule</name><x>&amp;'\uFFFD\uFFFD[31m\uFFFD\uFFFD\uFFFD(é"},
        {"tab\tand\nline feed\r", "tab\uFFFDand\uFFFDline feed\uFFFD"},
        {std::string("nul\0byte", 8), "nul\uFFFDbyte"},
    };
    for (const auto& [name, expected] : names) {
        SCOPED_TRACE(name);
        const io::geo_document d = synthetic_flight(name);
        const json parsed = json::parse(io::geojson_text(d));
        EXPECT_EQ(parsed["name"], expected);

        const std::string kml = io::kml_text(d);
        // 16 is the length of "<Document><name>".
        const std::size_t at = kml.find("<Document><name>") + 16;
        const std::string kml_name = kml.substr(at, kml.find("</name>", at) - at);
        // None of the raw markup characters may appear in the name; they must have become
        // entities.
        EXPECT_EQ(kml_name.find_first_of("<>\"'"), std::string::npos) << kml_name;
        for (const char c : kml) {
            const auto b = static_cast<unsigned char>(c);
            // Only the newlines between tags may appear as control bytes. 0x7F and 0xFF pass the ≥
            // 0x20 test, so they are checked on their own.
            EXPECT_TRUE(b >= 0x20 || c == '\n') << "control byte " << int(b) << " in the KML";
            EXPECT_NE(b, 0x7F);
            EXPECT_NE(b, 0xFF);
        }
        EXPECT_EQ(kml_name.find('\n'), std::string::npos) << kml_name;
    }
    const std::string kml = io::kml_text(synthetic_flight(names[0].first));
    // The "&amp;" in the name is escaped again, and the apostrophe becomes &apos;.
    EXPECT_NE(kml.find("<name>cap&quot;sule&lt;/name&gt;&lt;x&gt;&amp;amp;&apos;"), std::string::npos) << kml;
}

// The KML's tags nest and close; its coordinates are longitude,latitude,metres.
TEST(Kml, IsWellFormedWithLongitudeFirst) {
    const std::string kml = io::kml_text(synthetic_flight("capsule"));
    // rfind at position 0 tests whether the text starts with the declaration.
    ASSERT_EQ(kml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", 0), 0U);
    std::vector<std::string> open;
    // The search starts at 1 to skip the declaration's "<". Closing tags must match the innermost
    // open tag, and opening tags are kept without their attributes.
    for (std::size_t i = kml.find('<', 1); i != std::string::npos; i = kml.find('<', i + 1)) {
        const std::size_t end = kml.find('>', i);
        ASSERT_NE(end, std::string::npos);
        std::string tag = kml.substr(i + 1, end - i - 1);
        if (tag.back() == '/') continue;
        if (tag[0] == '/') {
            ASSERT_FALSE(open.empty()) << tag;
            EXPECT_EQ(open.back(), tag.substr(1));
            open.pop_back();
        } else {
            open.push_back(tag.substr(0, tag.find(' ')));
        }
    }
    EXPECT_TRUE(open.empty());
    // The second sample, at longitude 0.375, latitude 51.25 and 90 km, follows the first after a
    // single space.
    EXPECT_NE(kml.find("<coordinates>-0.125,51.5,120000 0.375,51.25,90000 "), std::string::npos) << kml;
    // The NaN figure is written as an empty value.
    EXPECT_NE(kml.find("<Data name=\"crossrange_km\"><value></value></Data>"), std::string::npos);
    EXPECT_NE(kml.find("<Data name=\"label\"><value>a &quot;quoted&quot; &lt;entry&gt;</value></Data>"),
              std::string::npos);
}

}  // namespace
