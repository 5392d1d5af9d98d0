#pragma once
// Loopback peers of the mail tests: a real SMTP server (aiosmtpd) and a small
// scripted one that plays failure replies.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mailtest {

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// Replaces the value of the Date header by "DATE" after checking its shape
// ("Thu, 17 Dec 26 04:05:59 +0800"); false when there is none or it is malformed.
bool MaskDate(std::string& mail);

bool ReadWholeFile(const std::string& path, std::string& content);

// Writes a self-signed cert.pem and its key.pem into dir.
bool MakeSelfSignedCertificate(const std::string& dir);

// aiosmtpd run by the system python on a free loopback port.
class SmtpPeer {
public:
    struct Options {
        bool auth = false;
        std::string user;
        std::string password;
        bool tls = false;
    };
    explicit SmtpPeer(const Options& options);
    ~SmtpPeer();
    bool Started() const { return port_ != 0; }
    std::uint16_t Port() const { return port_; }
    // Waits (bounded) for the n-th mail, counted from 1.
    bool WaitMail(int n, std::string& data, std::string& info, int waitMs = 10000) const;
    int MailCount() const;

private:
    TempDir dir_;
    int pid_ = -1;
    std::uint16_t port_ = 0;
};

// Accepts one connection and answers each command by its first word
// ("EHLO", "AUTH", "MAIL", ...; "AUTH-USER" and "AUTH-PASS" for the two login
// lines; "." for the end of the data; "GREETING" on connect). A reply of ""
// stays silent; one ending in "<close>" closes the connection after the text
// before it; one ending in "<bare>" goes without its line end.
class ScriptedServer {
public:
    // How slowly every reply goes out: replyDelayMs before it; with byteGapMs,
    // each of its bytes alone, after a pause of that long.
    struct Pace {
        int replyDelayMs;
        int byteGapMs;
    };
    explicit ScriptedServer(std::map<std::string, std::string> overrides = {}, Pace pace = {});
    ~ScriptedServer();
    std::uint16_t Port() const { return port_; }
    // Command words received, in order; call once the client has finished.
    std::vector<std::string> Commands();
    std::string Data();

private:
    void Finish();
    void Serve();
    std::string ReplyTo(const std::string& word) const;
    // Sleeps unless told to stop; false when told.
    bool Pause(int ms) const;

    std::map<std::string, std::string> replies_;
    Pace pace_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> commands_;
    std::string data_;
    std::thread thread_;
};

} // namespace mailtest
