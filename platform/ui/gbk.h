#pragma once
// The one place where GBK texts meet Qt's Unicode strings.
#include <QString>
#include <string>

#include "core/cstring.h"

QString GbkToQt(const char* text);
QString GbkToQt(const char* text, int length);
inline QString GbkToQt(const CString& text) { return GbkToQt(text.GetString(), text.GetLength()); }
// Characters that GBK cannot hold become '?'.
std::string QtToGbk(const QString& text);
