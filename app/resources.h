#pragma once
// The application's images, registered with the window layer under their
// resource ids: the main icon and the ring dialog's two button images.
#include "platform/ui/afx.h"

constexpr UINT kIconMain = 128;
constexpr UINT kBitmapPlay = 134;
constexpr UINT kBitmapBrowse = 135;
// Text of the About item of the main window's window menu.
constexpr UINT kStringAboutBox = 101;

// Once, after QApplication exists.
void RegisterAppResources();
// A string resource; empty for an unknown id.
const char* LoadAppString(UINT id);
