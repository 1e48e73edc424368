#pragma once

// What the stand-in CAD application and the tests that drive it agree on (Windows only).

#include <windows.h>

#include <string>
#include <string_view>

namespace morvex::com_test {

inline constexpr const char* kBaseProgId = "AutoCAD.Application";

// The stand-in's class under a ProgID: one class per version, as an application installed in
// several versions has, so that a server of one test still ending cannot answer for the next.
inline GUID StandInClsid(std::string_view prog_id) {
    GUID clsid = {0xf45420fb, 0x534f, 0x4eaf, {0x97, 0xb0, 0xc4, 0x91, 0xc4, 0x3e, 0xa4, 0xbe}};
    const std::string_view base = kBaseProgId;
    if (prog_id.size() > base.size() + 1) {
        clsid.Data2 =
            static_cast<unsigned short>(std::stoi(std::string(prog_id.substr(base.size() + 1))));
    }
    return clsid;
}

// Owned by a stand-in while it runs: a waiter gets it once the stand-in has ended.
inline constexpr const wchar_t* kAliveMutex = L"Local\\MorvexStandInCadAlive";
// Set by a running instance once its application is in the running-object table.
inline constexpr const wchar_t* kReadyEvent = L"Local\\MorvexStandInCadReady";
// Set by a test to end a running instance.
inline constexpr const wchar_t* kQuitEvent = L"Local\\MorvexStandInCadQuit";

}  // namespace morvex::com_test
