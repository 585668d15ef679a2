// The executable's entry point.
#include <QApplication>

#include <clocale>

#include "entry.h"
#include "port/base/log.h"
#include "port/telephony/service.h"
#include "signal_close.h"

int main(int argc, char** argv) {
    // Narrow text (the destination, message texts) is in the locale's code page.
    std::setlocale(LC_ALL, "");
    QApplication app(argc, argv);
    // A session's logout ends the program as closing its dialog does, before anything
    // is up that would need ending.
    if (korvane::base::Status caught = korvane::ui::CloseMainWindowOnSignals(); !caught)
        korvane::base::Log(korvane::base::Level::Warning, "", "%s", caught.error().c_str());
    korvane::telephony::RegisterTapiClass();
    // Calls still up when the dialog closed end properly, while the window system still exists.
    korvane::ui::AtShutdown(korvane::telephony::ShutdownService);
    int status = korvane::ui::RunApplication();
    korvane::ui::ShutdownServices();
    return status;
}
