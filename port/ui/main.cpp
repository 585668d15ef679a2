// The executable's entry point.
#include <QApplication>

#include <clocale>

#include "entry.h"

int main(int argc, char** argv) {
    // Narrow text (the destination, message texts) is in the locale's code page.
    std::setlocale(LC_ALL, "");
    QApplication app(argc, argv);
    int status = korvane::ui::RunApplication();
    // The application is done; services stop while the window system still exists.
    korvane::ui::ShutdownServices();
    return status;
}
