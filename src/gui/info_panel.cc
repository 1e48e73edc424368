/*
 * Reports whether the computer is online and runs the bounded wait on a busy panel. The
 * constructor loads a reachability backend if none is present; IsOnline asks it first and scans
 * the network interfaces when it gives no answer.
 */
#include "gui/info_panel.h"

#include <QNetworkInformation>
#include <QNetworkInterface>

namespace morvex::gui {

namespace {

bool AnyInterfaceConnected() {
    for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
        const auto flags = interface.flags();
        // Loopback is normally up with an address even without a network, so counting it would
        // make the scan report a connection.
        if (!flags.testFlag(QNetworkInterface::IsUp) ||
            !flags.testFlag(QNetworkInterface::IsRunning) ||
            flags.testFlag(QNetworkInterface::IsLoopBack)) {
            continue;
        }
        if (!interface.addressEntries().isEmpty()) return true;
    }
    return false;
}

}  // namespace

NetworkConnectivity::NetworkConnectivity() {
    // The default backend on Linux is NetworkManager's, absent on many machines; any backend
    // that reports reachability will do.
    if (QNetworkInformation::instance() == nullptr) {
        QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability);
    }
}

bool NetworkConnectivity::IsOnline() {
    using Reachability = QNetworkInformation::Reachability;
    if (const QNetworkInformation* information = QNetworkInformation::instance()) {
        switch (information->reachability()) {
            case Reachability::Disconnected:
                return false;
            case Reachability::Local:
            case Reachability::Site:
            case Reachability::Online:
                return true;
            case Reachability::Unknown:
                break;
        }
    }
    // Reached when no backend is loaded or reachability is Unknown.
    return AnyInterfaceConnected();
}

void WaitWhileBusy(BrowserPanel& panel, const std::function<void()>& pass_events,
                   WaitCounts& counts) {
    // Passing a callable, not a value, lets the wait read the busy state afresh after events have
    // run.
    morvex::WaitWhileBusy([&panel] { return panel.Busy(); }, pass_events, counts);
}

}  // namespace morvex::gui
