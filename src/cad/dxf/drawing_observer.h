#pragma once

// What a viewer of the in-process drawing is told. All calls come on the thread that drives the
// drawing, from inside the automation calls of a run or of SaveAs: in the Qt window a run's
// own thread (the viewer hands what it must do to its thread and the run waits for it), and
// the window's thread for SaveAs.

#include <string>

namespace morvex::cad {

class DrawingObserver {
  public:
    virtual ~DrawingObserver() = default;

    // The application was made visible (or hidden).
    virtual void VisibilityChanged(bool /*visible*/) {}

    // An entity or a layer was added, or a layer's colour set. A run calls this once per
    // entity, millions of times: only mark the view out of date here and render later, when
    // the run has ended. The entity just added may still receive its layer, elevation,
    // alignment or rotation until the next call.
    virtual void DrawingChanged() {}

    // The view was framed on the drawing's extents (DxfDrawing::View()).
    virtual void ZoomedToExtents() {}

    // The drawing was written to `path`, which later saves use.
    virtual void DrawingSaved(const std::string& /*path*/) {}

    // Another drawing became the active document (a run on another points file).
    virtual void ActiveDrawingChanged() {}

    // A run ended and the application kept its drawing: saved (DrawingSaved came first), or
    // left on file as it was; `error` is empty then. When keeping it failed, `error` says why.
    virtual void RunEnded(const std::string& /*error*/) {}
};

}  // namespace morvex::cad
