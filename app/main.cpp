// The program: the window layer, then the application object's whole run.
#include <QApplication>

#include "app/ostiv_app.h"
#include "app/resources.h"
#include "platform/ui/gdi.h"
#include "platform/ui/services.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // The window hides into the tray; only the exit confirmation ends the run.
    QApplication::setQuitOnLastWindowClosed(false);
    InitUiLayer();
    RegisterAppResources();
    SetAppTitle(AppProgramName());
    theApp.InitInstance();
    return theApp.StartupFailed() ? 1 : 0;
}
