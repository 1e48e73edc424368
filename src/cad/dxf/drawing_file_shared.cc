// The drawing's save through the writer, the same on every platform, and its names.

#include <filesystem>
#include <string>

#include "cad/dxf/drawing_file.h"
#include "cad/dxf/dxf_writer.h"

namespace morvex::cad {
namespace {

// The writer's stream as the DXF writer's sink.
class StreamSink : public ByteSink {
  public:
    explicit StreamSink(files::OutputStream& stream) : stream_(stream) {}
    void Write(const char* data, size_t size) override { stream_.Write(data, size); }

  private:
    files::OutputStream& stream_;
};

const files::BackupRule& DrawingBackup() {
    static const files::BackupRule rule{BackupPathFor, LooksLikeOurDrawing, kOurDrawingStart.size(),
                                        BackupKeptNote};
    return rule;
}

}  // namespace

files::OutputOptions DxfFileOptions(const std::string& path) {
    files::OutputOptions options;
    options.names = {"cannot save the drawing", path, "cannot save the drawing's backup",
                     "the drawing", false};
    options.backup = &DrawingBackup();
    return options;
}

files::Output& AddDxfFile(files::OutputCommit& commit, const DxfDrawing& drawing,
                          const std::string& path, int threads) {
    files::Output& output = commit.Add(path, DxfFileOptions(path));
    {
        StreamSink sink(output.Open());
        WriteDxf(drawing, sink, threads);
    }
    output.Finish();
    return output;
}

std::vector<std::string> SaveDxfFile(const DxfDrawing& drawing, const std::string& path,
                                     const SaveFaults* faults, const std::string& points_file,
                                     int threads) {
    files::OutputCommit commit(faults);
    // "-o site.csv", or a points file named site.dxf, would otherwise put the drawing in the
    // survey's place.
    commit.Protect(points_file, "the points file of the run");
    AddDxfFile(commit, drawing, path, threads);
    return commit.Apply();
}

std::string BackupPathFor(const std::string& path) {
    // Through UTF-8 explicitly: on Windows a plain string would be read in the ANSI code page.
    const std::u8string text(path.begin(), path.end());
    const std::u8string backup = std::filesystem::path(text).replace_extension(".bak").u8string();
    return std::string(backup.begin(), backup.end());
}

std::string BackupKeptNote(const std::string& backup, const std::string& place) {
    return "\"" + backup +
           "\" is not a drawing of this program and was kept; the previous drawing was kept as "
           "\"" +
           place + "\"";
}

}  // namespace morvex::cad
