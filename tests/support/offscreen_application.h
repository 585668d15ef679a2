// One QApplication for a whole test program, with real widgets and no display: made
// on first use and ended by the environment after the last test, so that nothing of
// Qt outlives the run.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>

#include <string>

namespace korvane::test_support {

inline QApplication*& OffscreenApplicationSlot() {
    static QApplication* app = nullptr;
    return app;
}

// The program's application, named name; made runs once, right after it is made.
inline QApplication& OffscreenApplication(const char* name, void (*made)() = nullptr) {
    QApplication*& app = OffscreenApplicationSlot();
    if (app == nullptr) {
        // CI has no display, and a developer's must stay untouched.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // The application keeps argc and argv for its life.
        static std::string program = name;
        static int argc = 1;
        static char* argv[] = {program.data(), nullptr};
        app = new QApplication(argc, argv);
        if (made != nullptr) made();
    }
    return *app;
}

class OffscreenApplicationEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        delete OffscreenApplicationSlot();
        OffscreenApplicationSlot() = nullptr;
    }
};

}  // namespace korvane::test_support
