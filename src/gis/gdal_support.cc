#include "gis/gdal_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string_view>

#include "files/output_commit.h"
#include "util/error.h"
#include "util/file_kind.h"

namespace morvex::gis {
namespace {

[[noreturn]] void EndOnFatalError(const char* message, std::string_view doing) {
    files::RemoveTemporariesNow();
    const std::string_view text = message != nullptr ? message : "";
    std::string line =
        text.find("emory") != std::string_view::npos || text.empty()
            ? "out of memory while " + std::string(doing) + "\n"
            : "GDAL failed while " + std::string(doing) + ": " + std::string(text) + "\n";
    const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
    ::_exit(1);
}

// GDAL's own handler outside any GdalErrors, but a fatal error ends the process as above. The
// export is what calls GDAL without one (it reads the spatial reference so), hence the words.
void CPL_STDCALL DefaultHandler(CPLErr level, CPLErrorNum number, const char* message) {
    if (level == CE_Fatal) EndOnFatalError(message, "writing the GIS data set");
    CPLDefaultErrorHandler(level, number, message);
}

}  // namespace

void RegisterGdalDrivers() {
    static std::once_flag once;
    std::call_once(once, [] {
        CPLSetErrorHandler(DefaultHandler);
        GDALAllRegister();
    });
}

void ReadSpatialReference(const std::string& crs, OGRSpatialReference& srs) {
    // GDAL reads a definition from a file of that name: only a regular one, since opening a
    // named pipe or a device waits on it or acts on it.
    struct stat info;
    if (::stat(crs.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        throw Error("spatial reference \"" + crs + "\" names " + FileKindName(info.st_mode) +
                    ", not a file of a definition");
    }
    RegisterGdalDrivers();
    GdalErrors errors;
    // A spatial reference never makes the tool go out to the network.
    const char* const read_options[] = {"ALLOW_NETWORK_ACCESS=NO", nullptr};
    if (srs.SetFromUserInput(crs.c_str(), read_options) != OGRERR_NONE) {
        std::string message = "spatial reference \"" + crs + "\" is not one GDAL can read";
        try {
            errors.Fail(message);
        } catch (const GdalFailure& failure) {
            message = failure.reason;
        }
        throw Error(message);
    }
    // Our X is the easting whatever axis order the reference's authority gives.
    srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
}

GdalErrors::GdalErrors(const char* doing) : doing_(doing) {
    CPLErrorReset();
    CPLPushErrorHandlerEx(Handler, this);
}

GdalErrors::~GdalErrors() { CPLPopErrorHandler(); }

void CPL_STDCALL GdalErrors::Handler(CPLErr level, CPLErrorNum, const char* message) {
    auto* self = static_cast<GdalErrors*>(CPLGetErrorHandlerUserData());
    if (level == CE_Fatal) {
        EndOnFatalError(message, self != nullptr ? self->doing_ : "working through GDAL");
    }
    if (level < CE_Failure || self == nullptr) return;
    self->failed_ = true;
    self->last_ = message != nullptr ? message : "";
}

}  // namespace morvex::gis
