// The executable's entry point.
#include <QApplication>

#include <clocale>

#include "entry.h"
#include "port/telephony/service.h"

int main(int argc, char** argv) {
    // Narrow text (the destination, message texts) is in the locale's code page.
    std::setlocale(LC_ALL, "");
    QApplication app(argc, argv);
    korvane::telephony::RegisterTapiClass();
    // Calls still up when the dialog closed end properly, while the window system still exists.
    korvane::ui::AtShutdown(korvane::telephony::ShutdownService);
    int status = korvane::ui::RunApplication();
    korvane::ui::ShutdownServices();
    return status;
}
