#include "gis/gdal_support.h"

#include <unistd.h>

#include <mutex>
#include <string_view>

#include "files/output_commit.h"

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
