#pragma once
// The settings file config.ini, and what the three settings files share: the
// program folder they live in, the line reader, the CR/LF escaping of
// multi-line values, whole-file replacement on write, and the error box.
#include <sys/types.h>

#include <cstdio>
#include <string>
#include <string_view>

// The program's folder with a trailing "/": the folder of /proc/self/exe.
std::string GetModuleDir();
// Tests point the program's folder elsewhere; an empty text restores it.
void SetModuleDirForTest(const std::string& dir);
// The program's folder followed by a bare file name.
std::string SettingsFilePath(const char* name);

// One line of any length without its trailing CR and LF bytes; false at the
// end of the file when nothing was left to read.
bool ReadLine(std::string& line, FILE* file);
// The next line that, trimmed of blanks, is neither empty nor a comment (";" or
// "#" first); the line comes back trimmed. 0 at the end of the file.
int ReadConfigLine(std::string& line, FILE* file);

// Every CR becomes the two characters "\r", every LF "\n"; and back.
std::string EscapeCrLf(std::string_view text);
std::string UnescapeCrLf(std::string_view text);

// "%.2f" with a decimal point whatever the process locale is.
std::string DecimalText(double value);

// Replaces a file whole: the content goes to "<path>.tmp" (created anew with
// the given mode), is flushed to disk and then renamed over the file, so the
// old file stays intact whatever fails. False with a reason on failure; a
// failed rename leaves the new content in the temporary file.
bool ReplaceFileContent(const std::string& path, const std::string& content, mode_t mode,
                        std::string* error);
// A settings file in the program's folder replaced whole. On failure the
// reason goes to *error when given, else into the "Fatal Error" box.
bool WriteSettingsFile(const char* name, const std::string& content, mode_t mode, std::string* error);
// Called after the temporary file is complete and before the rename (tests
// end the process there to simulate a crash); null removes it.
void SetBeforeReplaceHookForTest(void (*hook)());

// Formats a text (cut to 255 bytes) and shows it in the "Fatal Error" box.
// Until the window layer installs its box, the text goes to standard error.
int FatalErrorBox(const char* format, ...) __attribute__((format(printf, 1, 2)));
using FatalErrorBoxHandler = int (*)(const char* text);
// Null goes back to standard error.
void InstallFatalErrorBoxHandler(FatalErrorBoxHandler handler);

// The device operations that config.ini needs. The device library installs
// them at start-up (core cannot depend on it). Without them, the device lines
// read are kept as they are and written back unchanged, so none is lost.
struct ConfigDeviceOps {
    // Creates a device, replacing one with the same address text, and starts
    // its poll thread.
    void (*addDevice)(const char* address, const char* user, const char* password) = nullptr;
    // Holding g_DevicesLock: for each device in list order, reports its address
    // text as it reads now, its user name and its plain password to `each`.
    void (*collectDevices)(void (*each)(void* context, const char* address, const char* user,
                                        const char* password),
                           void* context) = nullptr;
    // Stops and deletes every device. The device list is empty afterwards.
    void (*removeAllDevices)() = nullptr;
};
void InstallConfigDeviceOps(const ConfigDeviceOps& ops);

// Reads config.ini from the program's folder into the settings, the diversion
// rules and the devices, then connects g_Database when DatabaseDSN is set.
void LoadConfig(const char* name);
// Writes config.ini, then stops and deletes every device: a poll thread that
// takes long to end cannot cost the settings. g_Database is closed by the
// caller afterwards, for the same reason.
// A file that cannot be written keeps its old content; the reason goes to
// *error when given (false returned), else into the "Fatal Error" box.
bool SaveConfig(const char* name, std::string* error = nullptr);
// SaveConfig without the stop of the devices: the exit writes the file, then
// drains the database, and only then waits for the poll threads.
bool WriteConfig(const char* name, std::string* error = nullptr);
