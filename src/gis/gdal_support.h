#pragma once

// What the GIS pieces built on GDAL share (the export, the breakline reader): the drivers
// registered once, data sets closed on every path out, and GDAL's failures caught as text.
//
// GDAL reports failures through its error handler rather than by throwing; a GdalErrors pushed
// for the length of a piece of work keeps the last failure's message (warnings are dropped,
// since a driver warns about things the user cannot change, such as field name lengths), and
// the work turns each failing call into a GdalFailure with that message. GDAL ends the process
// after a fatal error (it has run out of memory) once the handler returns; the handlers end it
// first, with every temporary file of the run removed and a message the user can act on.
//
// This header is for the builds with GDAL only; it includes GDAL's own headers.

#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <memory>
#include <string>

namespace morvex::gis {

// Registers GDAL's drivers and the process's default error handler, once.
void RegisterGdalDrivers();

// A failure inside a piece of work through GDAL: the reason, turned into the user's error by
// the work's entry point.
struct GdalFailure {
    std::string reason;
};

// Keeps GDAL's last failure message while it lives; GDAL's handler stack is per thread.
// `doing` says what the work is, for the message of a fatal error ("writing the GIS data set":
// `out of memory while writing the GIS data set`).
class GdalErrors {
  public:
    explicit GdalErrors(const char* doing = "writing the GIS data set");
    ~GdalErrors();
    GdalErrors(const GdalErrors&) = delete;
    GdalErrors& operator=(const GdalErrors&) = delete;

    // Throws GdalFailure saying what failed, with GDAL's message when it gave one.
    [[noreturn]] void Fail(const std::string& what) const {
        throw GdalFailure{last_.empty() ? what : what + ": " + last_};
    }
    bool Failed() const { return failed_; }
    // GDAL's last failure message; empty when there was none.
    const std::string& Last() const { return last_; }

  private:
    static void CPL_STDCALL Handler(CPLErr level, CPLErrorNum number, const char* message);

    const char* doing_;
    std::string last_;
    bool failed_ = false;
};

// Reads a spatial reference in any form GDAL reads ("EPSG:32611", WKT, a PROJ string, a .prj
// file) into `srs`, never going out to the network, with X as the easting whatever axis order
// the reference's authority gives. Throws morvex::Error `spatial reference "TEXT" is not one
// GDAL can read` (with GDAL's reason), or naming what a path names when it is not a regular
// file: a named pipe or a device would make GDAL wait on it or act on it.
void ReadSpatialReference(const std::string& crs, OGRSpatialReference& srs);

// Closes a data set on every path out of the work.
struct DataSetCloser {
    void operator()(GDALDataset* data_set) const { GDALClose(data_set); }
};
using DataSetPtr = std::unique_ptr<GDALDataset, DataSetCloser>;

}  // namespace morvex::gis
