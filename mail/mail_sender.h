#pragma once
// The SMTP dialogue of one mail: greeting, EHLO (HELO when refused), STARTTLS
// when offered, AUTH LOGIN, MAIL FROM, RCPT TO, DATA, QUIT.
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mail/mail_wrapper.h"

namespace SMailer {

class MailException : public std::exception {
public:
    explicit MailException(std::string message, std::string detail = std::string())
        : message_(std::move(message)), detail_(std::move(detail)) {}
    ~MailException() override = default;
    const char* what() const noexcept override { return message_.c_str(); }
    // What the server did, where known: "no connection", "no reply", its reply line.
    const std::string& Detail() const noexcept { return detail_; }

private:
    std::string message_;
    std::string detail_;
};

// The fixed English texts of the dialogue's failures.
class ErrorMessage {
public:
    static const ErrorMessage& GetInstance();
    // By operation number: 0 HELO/EHLO, 1 AUTH, 2 user, 3 password, 4 MAIL FROM,
    // 5 RCPT TO, 6 DATA, 7 header, 8 content, 9 end, 10 QUIT, 11 STARTTLS.
    const std::string& Request(int operation) const;
    // By the reply code that a step expects.
    const std::string& Response(const std::string& expectedCode) const;

private:
    ErrorMessage();
    std::map<int, std::string> requests_;
    std::map<std::string, std::string> responses_;
};

// Texts thrown directly.
inline const char kServerInfoError[] = "Get server infomation error";
inline const char kLocalHostNameError[] = "Get local host name error";
inline const char kStartTlsError[] = "Start TLS error";
inline const char kStartTlsRefused[] = "Server refused STARTTLS";
inline const char kBadMailText[] = "Invalid mail address or name";

// A plain-socket receive; each wait is the reply wait unless waitMs is given.
int RecvData(int sock, char* buffer, int least, int most, int waitMs = -1);

// Test seams: the server port (0 restores 25), the wait for each reply and
// each send (0 or less restores 10000 ms), and the bound on the whole dialogue
// (0 or less restores 30000 ms).
void SetServerPortForTests(std::uint16_t port);
void SetReplyWaitForTests(int milliseconds);
void SetDialogueWaitForTests(int milliseconds);

// Mail text as it must go between DATA and the closing dot: every bare LF or
// bare CR becomes CR LF and a line starting with "." gets a second one.
// atLineStart carries the state from one piece of the data to the next; a
// piece never ends between the CR and the LF of a line end.
std::string DataTransparency(const std::string& text, bool& atLineStart);

// Throws kBadMailText when an address or display name holds a control byte,
// which could smuggle commands or header lines into the dialogue.
void CheckMailText(const MailInfo& info);

class MailSender {
public:
    // Connects, greets and logs in (when user is not empty); throws on failure,
    // leaving no socket open. From here to the end of QUIT every wait is its
    // step's own bound or what is left of the bound on the whole, the smaller.
    MailSender(std::string server, std::string user = std::string(),
               std::string password = std::string());
    // The same with the server's addresses (network byte order; none: look it
    // up), tried in turn, found by a lookup that started at start: the bound on
    // the whole counts from there.
    MailSender(std::string server, std::vector<std::uint32_t> addresses, std::chrono::steady_clock::time_point start,
               std::string user, std::string password);
    // Ends the dialogue quietly when Quit was not called.
    ~MailSender();
    MailSender(const MailSender&) = delete;
    MailSender& operator=(const MailSender&) = delete;

    void SetMail(MailWrapper* wrapper) { wrapper_ = wrapper; }
    void SendMail();
    // QUIT, expecting 221; the socket is closed whatever happens.
    void Quit();

private:
    struct Tls;

    void Connect();
    void Hello();
    void StartTls();
    void Login();
    void SendHeader();
    void SendContent();
    void SendEnd();
    void SendRequest(int operation, const std::string& text);
    // What one reply turned out to be.
    enum class Reply {
        None,   // silence, the server closed, or no complete reply within the bounds
        Brief,  // one or two bytes: taken without looking at them
        Lines,  // a whole reply, several lines included
    };
    Reply ReadReply(std::vector<std::string>& lines);
    // Throws `failure` (the expected code's text when empty) unless the reply
    // carries the expected code or is brief.
    void ReceiveResponse(const std::string& expectedCode, const char* failure = nullptr);
    int Receive(char* buffer, int most, int waitMs);
    // When a step that may take stepMs has to end: never after end_.
    std::chrono::steady_clock::time_point StepEnd(int stepMs) const;
    void Close();

    std::string server_;
    std::vector<std::uint32_t> addresses_;
    std::string user_;
    std::string password_;
    int socket_;
    std::chrono::steady_clock::time_point end_; // of the whole dialogue
    MailWrapper* wrapper_ = nullptr;
    std::unique_ptr<Tls> tls_;
    std::string received_; // bytes beyond the last reply read
    std::string localName_;
    bool ended_ = false;
};

} // namespace SMailer
