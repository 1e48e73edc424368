/*
 * Turns the batch tool's arguments into a BatchOptions, or into an exit status with the reason on
 * standard error. ParseBatchOptions declares the options with their variables bound by reference,
 * lets the parser fill them, then translates the words that stand for a stage, a style or a unit.
 * The checks of one option against another come last, since they read the translated values. Each
 * step answers -1 to go on, and a status of 0 or more is passed up at once, so later steps may
 * rely on what earlier ones established.
 */
#include "cli/batch_options.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "cad/dxf/drawing_file.h"
#include "util/console.h"
#include "util/error.h"
#include "util/numbers.h"

namespace morvex::cli {
namespace {

// Parses the command line. Returns -1 to go on, else the exit status: 0 after --help, 2 for a
// usage error (told on standard error with a hint to --help).
int ParseArguments(CLI::App& app, int argc, const char* const* argv) {
    // Extras are collected rather than refused at once, so that an unknown option is named
    // as such even when it also leaves the points file missing ("-site.csv").
    app.allow_extras();
    // A parse failure is kept here and told only after the leftover arguments were looked at. For
    // "-site.csv" the parser reports a missing FILE, but the loop below names the unknown option
    // first, which is the real cause.
    std::string failure;
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& help) {
        // CLI::Success derives from CLI::ParseError, so this handler must stand before the other
        // one, or --help would be taken for a failure. exit() prints the help text and gives 0.
        return app.exit(help);
    } catch (const CLI::ParseError& error) {
        failure = error.what();
    }
    for (const std::string& extra : app.remaining()) {
        // The parser leaves the separator itself among the extras; it is no argument of the user's
        // and must not be refused.
        if (extra == "--") continue;
        // The length test keeps a lone "-" out of this branch: it is told as an unexpected
        // argument, not as an option without a name.
        if (extra.size() > 1 && extra[0] == '-') {
            std::string message = "unknown option \"" + extra + "\"";
            // Only a single dash gets the hint about file names: "-site.csv" is told to come after
            // "--", while "--colour" is just called unknown.
            if (extra[1] != '-') {
                message +=
                    "; a file whose name begins with \"-\" is named after \"--\": "
                    "morvex-batch -- " +
                    extra;
            }
            return UsageError(message);
        }
        return UsageError("The following argument was not expected: " + extra);
    }
    // No extra explains the failure at this point, so the parser's own message is the one to show.
    if (!failure.empty()) return UsageError(failure);
    return -1;
}

}  // namespace

// Stands outside the unnamed namespaces because the header offers it to other files too;
// ParseArguments above reaches it through that declaration. The message is passed as an argument
// of the format, so a percent sign in a user's file name prints as it is.
int UsageError(const std::string& message) {
    std::fprintf(stderr, "%s\nRun with --help for more information.\n", message.c_str());
    return kUsageStatus;
}

namespace {

// The options, their defaults and their help texts; --dump's stage goes to `dump`, --style's
// word to `style`.
void DeclareOptions(CLI::App& app, BatchOptions& options, std::string& dump, std::string& style,
                    std::string& units) {
    app.description(
        "morvex-batch: contour drawing from a file of surveyed points, without a window.\n"
        "Reads FILE (one point a line: X,Y,Z or Name,X,Y,Z or Name,X,Y,Z,Description),\n"
        "triangulates it, cuts contours at every interval, and draws them into a DXF drawing.");
    // "/" begins a path, never an option, on Windows too.
    app.allow_windows_style_options(false);
    // The parser keeps references to these fields and to the dump, style and units strings, and
    // writes them during the parse, so they all have to outlive it. capture_default_str() copies
    // the value a variable holds at this moment into the help, so defaults must be set before this
    // function runs.
    RunInputs& inputs = options.inputs;
    app.add_option("FILE", inputs.csv_path, "the points file (comma-separated)")->required();
    app.add_option("--interval", inputs.interval_text, "contour interval, as typed in the window")
        ->capture_default_str();
    app.add_option("--major", inputs.major_text, "major contour interval, as typed in the window")
        ->capture_default_str();
    app.add_option("--height", inputs.height_text,
                   "label text height, as typed in the window (2.0 when not above 0)")
        ->capture_default_str();
    app.add_flag("--tin", inputs.tin_checked, "also draw the triangulation's edges");
    app.add_option("--max-edge", inputs.max_edge_text,
                   "leave out of every later stage the triangles with a plan edge longer than L "
                   "(survey units), or 'auto' for a length read off the network")
        ->type_name("L|auto");
    app.add_flag("--end-labels", options.end_labels,
                 "two extra labels near the ends of open contours (specified style)");
    // No membership check is attached here: ParseBatchOptions refuses an unknown word itself, with
    // a message that names the two choices.
    app.add_option("--style", style,
                   "how the drawing is drawn: specified (as the window has always drawn it) or "
                   "map (majors at multiples of the major interval as typed, labels and point "
                   "elevations only where they are free, labels reading uphill)")
        ->capture_default_str();
    app.add_option("-o,--output", inputs.output_path,
                   "the drawing file to write (default: FILE's folder and stem with .dxf)");
    // The range is checked only on a value that was typed. Without the option save_threads stays
    // 0, which means the default, although typing 0 is refused.
    app.add_option("--threads", options.save_threads,
                   "threads that read the points file, triangulate, format the drawing and the "
                   "LandXML as they are saved and overlay the surfaces of --volume, 1 to 64 "
                   "(default: the cores the tool may run on, at most 8; 1 starts no extra "
                   "thread)")
        ->check(CLI::Range(1, 64));
    // The returned pointers of this option, --landxml and --volume are kept because --dump below
    // has to name them as excluded, so they must be declared before it.
    auto* gis_option = app.add_option(
        "--gis", options.gis_path,
        "also write the layers through GDAL: FILE.gpkg, FILE.shp (a folder of layers), "
        "FILE.geojson or FILE.fgb (one file a layer, FILE's stem and the layer's name)");
    auto* landxml_option =
        app.add_option("--landxml", options.landxml_path,
                       "also write the surface as a LandXML 1.2 file: the TIN's points and "
                       "faces, and the strings as breaklines and boundaries")
            ->type_name("FILE");
    app.add_option("--crs", options.crs,
                   "spatial reference of the GIS data set and the LandXML (EPSG:NNNN, or any "
                   "definition GDAL reads); the coordinates are not reprojected");
    app.add_option("--codes", inputs.code_table_path,
                   "the code table (code,kind lines; kinds breakline, boundary, hole, point) that "
                   "makes strings of the points' codes, kept as edges of the TIN")
        ->type_name("FILE");
    app.add_option("--breaklines", inputs.breaklines_path,
                   "a vector data set GDAL reads (DXF, GeoPackage, Shapefile, GeoJSON) of "
                   "breaklines (lines with Z), holes and boundaries (polygons; a layer named "
                   "boundary, or a kind field), kept as edges of the TIN")
        ->type_name("FILE");
    app.add_option("--units", units,
                   "the unit of the coordinates, named in the LandXML and the volumes: meters, "
                   "feet or us-feet (nothing is converted)")
        ->capture_default_str();
    auto* volume_option = app.add_option(
        "--volume", options.volume_base,
        "print the cut and fill of the surface against BASE: a level (a number; a file named "
        "like one is ./100), a points file (triangulated as FILE is, with --volume-codes and "
        "--max-edge) or a LandXML file (its first TIN surface)");
    volume_option->type_name("BASE");
    app.add_option("--volume-codes", options.volume_codes,
                   "the code table of the --volume points file")
        ->type_name("FILE")
        ->needs(volume_option);
    app.add_option("--volume-report", options.volume_report,
                   "also write the volumes as CSV: cut,fill,net,area,cut_area,fill_area,unit")
        ->type_name("FILE")
        ->needs(volume_option);
    // The words admitted here are the keys of the stage table in ParseBatchOptions plus "strings",
    // which is handled apart. A new word needs a place there as well, or the lookup throws.
    app.add_option("--dump", dump,
                   "write a stage's result to standard output and end the run after it: "
                   "points, strings, tin, segments, joined or smoothed (messages then go to "
                   "standard error; with strings, points and strings are written once the TIN "
                   "is made, with the vertices it added)")
        ->check(CLI::IsMember({"points", "strings", "tin", "segments", "joined", "smoothed"}))
        ->excludes(gis_option)
        ->excludes(landxml_option)
        ->excludes(volume_option);
    app.add_option("--cad", options.cad,
                   "where the run draws: dxf (a DXF file), automation (the running CAD "
                   "application, or one it starts; Windows only) or recording (draws nothing and "
                   "writes every CAD call to the --calls file, for comparing runs)")
        ->check(CLI::IsMember({"dxf", "automation", "recording"}))
        ->capture_default_str();
    app.add_option("--calls", options.calls_path,
                   "with --cad recording: the file the CAD calls are written to, one a line");
}

// The checks of options against each other that the parser cannot make. Returns -1 to go on,
// else the exit status.
int CheckOptions(const BatchOptions& options) {
    const RunInputs& inputs = options.inputs;
    const bool draws_dxf = options.DrawsDxf();
    // An output path is refused rather than ignored when the run draws elsewhere.
    if (!draws_dxf && !inputs.output_path.empty()) {
        return UsageError("--output names a DXF file, which only --cad dxf writes");
    }
    // Both sides are truth values, so the test holds when exactly one is true: "--cad recording"
    // without --calls gives true != false, and --calls with the default dxf gives false != true.
    // Either way the pair is incomplete.
    if ((options.cad == "recording") != !options.calls_path.empty()) {
        return UsageError("--calls and --cad recording go together");
    }
    if (!options.crs.empty() && options.gis_path.empty() && options.landxml_path.empty()) {
        return UsageError("--crs requires --gis or --landxml");
    }
    // A pipe (or /dev/stdin) has no folder for the drawing to go beside: ask for -o before
    // the run reads it.
    if (draws_dxf && !options.dump && !inputs.csv_path.empty()) {
        try {
            // The path itself is dropped; the call is made for the error it throws when no drawing
            // path can be derived. A dump skips this, since it ends the run after its stage.
            cad::DrawingPathFor({inputs.csv_path, inputs.output_path});
        } catch (const Error& error) {
            return UsageError(error.what());
        }
    }
    return -1;
}

}  // namespace

// The locals bound to options need their defaults before DeclareOptions, which shows them in the
// help, and must live until the parse is over.
int ParseBatchOptions(int argc, char** argv, BatchOptions& options) {
    CLI::App app;
    std::string dump;
    std::string style = "specified";
    std::string units = "meters";
    DeclareOptions(app, options, dump, style, units);
    PrepareStandardStreams();
    {
        // The strings own the text and the pointers only borrow it, so the pointers are collected
        // once the vector is complete and no longer moves its strings. The parser copies values
        // into the bound variables, so both can go at the end of the block.
        std::vector<std::string> arguments = CommandLineArguments(argc, argv);
        std::vector<const char*> pointers;
        for (const auto& argument : arguments) pointers.push_back(argument.c_str());
        const int status = ParseArguments(app, static_cast<int>(pointers.size()), pointers.data());
        // Help also ends here, with status 0; testing for a nonzero status would let the run go on
        // after it.
        if (status >= 0) return status;
    }
    const std::map<std::string, Stage> stages{{"points", Stage::kPoints},
                                              {"tin", Stage::kTin},
                                              {"segments", Stage::kSegments},
                                              {"joined", Stage::kJoined},
                                              {"smoothed", Stage::kSmoothed}};
    if (dump == "strings") {
        options.dump = Stage::kTin;
        options.dump_strings = true;
    } else if (!dump.empty()) {
        // at() finds its key: the parser admitted only the listed words, and "strings" was taken
        // by the branch above.
        options.dump = stages.at(dump);
        // Points with strings are written with the vertices that the TIN's strings added.
        const RunInputs& inputs = options.inputs;
        if (options.dump == Stage::kPoints &&
            (!inputs.code_table_path.empty() || !inputs.breaklines_path.empty())) {
            // For example, "--dump points --codes t.csv" becomes kTin with dump_points_late set,
            // while "--dump points" alone stays kPoints.
            options.dump = Stage::kTin;
            options.dump_points_late = true;
        }
    }
    if (style == "map") {
        options.inputs.style = DrawingStyle::kMap;
    } else if (style != "specified") {
        return UsageError("--style \"" + style +
                          "\" is not a style: choose specified (the default) or map");
    }
    // The count tells a blank base, as in --volume "", from an option not given; the text alone is
    // empty in both cases.
    if (app.count("--volume") > 0 && TrimSpaces(options.volume_base).empty()) {
        return UsageError("--volume needs a base: a level (a number) or a file");
    }
    // The option is bound to save_threads only, so the run's inputs get their copy here, with 0
    // still meaning the default.
    options.inputs.threads = options.save_threads;
    try {
        options.inputs.units = ParseLinearUnit(units);
    } catch (const Error& error) {
        return UsageError(error.what());
    }
    // Has to follow the translation of --dump, because the check of the drawing path looks at
    // options.dump.
    return CheckOptions(options);
}

}  // namespace morvex::cli
