// The GIS export of a build without GDAL: the interface stays, every export is refused.

#include "gis/gis_export.h"
#include "util/error.h"

namespace morvex::gis {

struct GisExport::Impl {};

GisExport::GisExport(std::string path, GisOptions) {
    throw Error("cannot write the GIS data set \"" + path +
                "\": this build has no GIS export (it was built without GDAL)");
}

GisExport::~GisExport() = default;
void GisExport::Prepare(const RunResults&, files::OutputCommit&) {}
void GisExport::Write(const RunResults&) {}
void GisExport::Check(files::OutputCommit&) const {}
std::vector<std::string> GisExport::Targets() const { return {}; }

}  // namespace morvex::gis
