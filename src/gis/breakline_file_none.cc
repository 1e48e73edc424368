// The breakline file in a build without GDAL: the interface stays, every file is refused.

#include "gis/breakline_file.h"
#include "util/error.h"

namespace morvex::gis {

std::vector<FileString> ReadBreaklineFile(const std::string& path) {
    throw Error("cannot read the breakline file \"" + path +
                "\": this build reads no breakline files (it was built without GDAL)");
}

bool CanReadBreaklineFiles() { return false; }

}  // namespace morvex::gis
