// Runs the registered QtTest classes of this executable on Qt's offscreen platform. Give class
// names as the first arguments to run only those; the other arguments go to QtTest. Classes
// named Long* (whole-survey sizes) run only when named, so that CTest can label them apart.

#include <unistd.h>

#include <QApplication>
#include <QTest>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "gui_test.h"

int main(int argc, char** argv) {
    if (argc == 2) {
        for (const auto& [name, mode] : morvex::gui::testing::ProcessModes()) {
            if (std::strcmp(name, argv[1]) == 0) return mode(argc, argv);
        }
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Chromium refuses to run its sandbox as root (CI runs as root); only then is it turned
    // off, and only for the tests.
    if (geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);

    std::set<std::string> wanted;
    std::vector<char*> args{argv[0]};
    for (int i = 1; i < argc; ++i) {
        bool is_class = false;
        for (const auto& [name, factory] : morvex::gui::testing::TestRegistry()) {
            if (std::strcmp(name, argv[i]) == 0) is_class = true;
        }
        if (is_class) {
            wanted.insert(argv[i]);
        } else {
            args.push_back(argv[i]);
        }
    }

    int failed = 0;
    for (const auto& [name, factory] : morvex::gui::testing::TestRegistry()) {
        if (wanted.empty() ? std::strncmp(name, "Long", 4) == 0 : wanted.count(name) == 0) {
            continue;
        }
        const auto test = factory();
        if (QTest::qExec(test.get(), static_cast<int>(args.size()), args.data()) != 0) ++failed;
    }
    return failed == 0 ? 0 : 1;
}
