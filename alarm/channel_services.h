#pragma once
// What the alarm sink needs from layers above it for the channels that show the
// window, ring and mail. The application installs the window services and the
// mail layer installs the mailer at start-up; until then those channels only
// record the alarm (event list, ostiv.log, syslog).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Channels 1 and 2. Called on any thread (poll threads included): implementations
// must post the request to the user-interface thread and never wait for it.
class IAlarmWindowServices {
public:
    virtual ~IAlarmWindowServices() = default;
    // Channel 1: show the main window and flash it three times.
    virtual void ShowAndFlashMainWindow() = 0;
    // Channel 2: stop any sound playing, then play the wave file in a loop.
    virtual void PlayRingLooping(const char* wavePath) = 0;
    // Stops the looping ring (main window's button).
    virtual void StopRing() = 0;
};

// Channel 3. The whole SMTP dialogue runs synchronously on the thread that
// makes the call (alarm/delivery.h).
class IAlarmMailer {
public:
    virtual ~IAlarmMailer() = default;
    virtual bool IsValidMailAddress(const char* address) = 0;
    // receivers: an array of receiverCount slots of 256 bytes.
    virtual bool SendMail(const char* server, const char* sender,
                          const char (*receivers)[256], int receiverCount,
                          const char* userName, const char* password,
                          const char* subject, const char* body) = 0;
    // An alarm's mail: the server's addresses (network byte order) were looked
    // up from start on, and the mail's bound in all counts from there, that lookup
    // included. failure gets why a mail was not sent. A mailer without its own
    // way makes the plain call.
    virtual bool SendMailVia(const char* server, const std::vector<std::uint32_t>& addresses,
                             std::chrono::steady_clock::time_point start, const char* sender,
                             const char (*receivers)[256], int receiverCount,
                             const char* userName, const char* password,
                             const char* subject, const char* body, std::string* failure)
    {
        (void)addresses;
        (void)start;
        const bool sent = SendMail(server, sender, receivers, receiverCount, userName, password, subject, body);
        if (!sent && failure) *failure = "the mail was not accepted";
        return sent;
    }
};

// Installed once at start-up, before the first alarm can be raised; null uninstalls.
void InstallAlarmWindowServices(IAlarmWindowServices* services);
void InstallAlarmMailer(IAlarmMailer* mailer);
