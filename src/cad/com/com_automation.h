#pragma once

// The Windows automation client: the CAD application's object model reached through COM, with
// late-bound IDispatch calls by name (GetIDsOfNames, then Invoke), one Invoke for every
// operation of the automation interface and nothing else.
//
// Attach looks the ProgID up (CLSIDFromProgID) and takes the running instance that the CAD
// application announced in the running-object table (GetActiveObject); Create starts a new
// instance (CoCreateInstance). Which ProgIDs are tried, and in what order, is the caller's
// business (ConnectCAD).
//
// COM is initialised apartment-threaded on the thread that makes the system, and every object
// it hands out must be used on that thread; the apartment stays open until the system and every
// object are gone. Calls are synchronous. A failing call throws morvex::Error naming the member
// and carrying the CAD application's own description (the EXCEPINFO it filled in), or the
// system's message for the HRESULT when it gave none.
//
// Values cross as the object model expects them: points as a VARIANT holding a SAFEARRAY of
// three doubles, the polyline's vertices as one SAFEARRAY of 2n doubles (a 3-D polyline's of
// 3n), Booleans (visible, closed) as VARIANT_BOOL, colours and text alignments as 16-bit
// integers, rotations in radians, texts as BSTRs. A layer from Item or Add stays valid until
// the next Item or Add on the same table, an entity until the next Add of the same document.
// The client saves nothing: the drawing belongs to the CAD application, so RunEnded does
// nothing (and the run-start hook keeps its default: the active drawing is the user's).

#include <memory>
#include <string>

#include "cad/automation.h"

namespace morvex::cad::com {

class Apartment;

class ComAutomationSystem : public AutomationSystem {
  public:
    // Throws morvex::Error when COM cannot be initialised apartment-threaded on this thread.
    ComAutomationSystem();
    ~ComAutomationSystem() override;
    ComAutomationSystem(const ComAutomationSystem&) = delete;
    ComAutomationSystem& operator=(const ComAutomationSystem&) = delete;

    std::shared_ptr<Application> Attach(const std::string& prog_id) override;
    std::shared_ptr<Application> Create(const std::string& prog_id) override;
    // Nothing to choose: the run draws into the document the user has open in the CAD
    // application.
    void RunStarting(const RunStart&) override {}

  private:
    std::shared_ptr<Apartment> apartment_;
};

}  // namespace morvex::cad::com
