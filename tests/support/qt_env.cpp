// One QApplication for the whole test program, with the layer's pinned style.
// Shared by the window, main-window and dialog test programs.
#include <QApplication>
#include <gtest/gtest.h>

#include "platform/ui/gdi.h"

namespace {

class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "ostiv_gui_tests";
        static char* argv[] = {name, nullptr};
        // Headless whoever runs the program.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        m_app = new QApplication(argc, argv);
        InitUiLayer();
    }
    void TearDown() override {
        delete m_app;
        m_app = nullptr;
    }

private:
    QApplication* m_app = nullptr;
};

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace
