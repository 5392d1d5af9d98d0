/*
 * Carries one mail dialogue over SMTP per MailSender. The constructor connects, greets the server,
 * turns on TLS where it is offered and logs in when there is a user name; SendMail then sends
 * envelope, header, parts and end mark, and Quit or the destructor ends the session. The steps
 * send through SendRequest and read through ReadReply, which work on the plain socket until tls_
 * is set and on TLS from then on. A failed step throws MailException, and the step waits are cut
 * to the common end time end_.
 */
#include "mail/mail_sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "core/resolve.h"
#include "core/socket.h"
#include "mail/base64.h"

namespace SMailer {

namespace {

constexpr std::uint16_t kSmtpPort = 25;
constexpr int kConnectWaitMs = 5000;
constexpr int kReplyWaitMs = 10000;
// One mail in all, from the name lookup to the reply to QUIT, whatever the server does.
constexpr int kDialogueWaitMs = 30000;
// A reply longer than this is not a mail server speaking.
constexpr size_t kMaxReplyBytes = 64 * 1024;

// Zero means no override, and the getters below then fall back to the constants. Atomic, so that a
// setter does not race with a mail being sent in another thread.
std::atomic<std::uint16_t> g_port{0};
std::atomic<int> g_replyWait{0};
std::atomic<int> g_dialogueWait{0};

std::uint16_t ServerPort()
{
    std::uint16_t port = g_port.load();
    return port ? port : kSmtpPort;
}

int ReplyWait()
{
    int wait = g_replyWait.load();
    return wait > 0 ? wait : kReplyWaitMs;
}

int DialogueWait()
{
    int wait = g_dialogueWait.load();
    return wait > 0 ? wait : kDialogueWaitMs;
}

// Rounds down to whole milliseconds and never goes below zero, so a time already past gives a wait
// of 0.
int MsUntil(std::chrono::steady_clock::time_point end)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now()).count();
    return left > 0 ? int(left) : 0;
}

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE when the
// server has gone; this one sends with MSG_NOSIGNAL instead.
int BioWrite(BIO* bio, const char* data, int length)
{
    // The descriptor itself is stored in the data pointer, put there by StartTls. The BIO does not
    // own it: freeing the BIO leaves the socket open for Close.
    int fd = int(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    BIO_clear_retry_flags(bio);
    ssize_t rc;
    do rc = ::send(fd, data, size_t(length), MSG_NOSIGNAL);
    while (rc < 0 && errno == EINTR);
    // The retry flag makes SSL_get_error report a wanted write instead of a broken connection;
    // WaitForTls depends on it.
    if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(bio);
    return int(rc);
}

int BioRead(BIO* bio, char* buffer, int length)
{
    int fd = int(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    BIO_clear_retry_flags(bio);
    ssize_t rc;
    do rc = ::recv(fd, buffer, size_t(length), 0);
    while (rc < 0 && errno == EINTR);
    // A return of 0, the peer's close, sets no retry flag, so OpenSSL takes it as the end and not
    // as a reason to wait.
    if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(bio);
    return int(rc);
}

long BioCtrl(BIO*, int command, long, void*)
{
    // OpenSSL flushes during the handshake and fails if that is refused. Nothing is buffered here,
    // so success is the right answer.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* bio)
{
    // OpenSSL refuses reads and writes on a BIO that is not marked as initialised.
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* SocketBioMethod()
{
    // Built once and kept for the life of the process. Null when OpenSSL could not create it,
    // which StartTls checks.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "mail socket");
        if (m) {
            BIO_meth_set_write(m, BioWrite);
            BIO_meth_set_read(m, BioRead);
            BIO_meth_set_ctrl(m, BioCtrl);
            BIO_meth_set_create(m, BioCreate);
        }
        return m;
    }();
    return method;
}

// Waits for what OpenSSL asked for; false when it asked for nothing we can
// wait on or the wait ran out.
bool WaitForTls(SSL* ssl, int rc, int sock, int waitMs)
{
    // The direction comes from OpenSSL and not from the caller, as a TLS read may need to write
    // first and the other way round.
    int err = SSL_get_error(ssl, rc);
    if (err == SSL_ERROR_WANT_READ) return WaitReadable(sock, waitMs) >= 1;
    if (err == SSL_ERROR_WANT_WRITE) return WaitWritable(sock, waitMs) >= 1;
    return false;
}

// Bytes from 0x80 up are not control bytes here, so UTF-8 text passes.
bool IsControlByte(unsigned char c)
{
    return c < 0x20 || c == 0x7F;
}

bool HasControlByte(const std::string& text)
{
    for (unsigned char c : text)
        if (IsControlByte(c)) return true;
    return false;
}

// A server's reply line as a log may show it: control bytes blanked, cut short.
std::string Printable(std::string line)
{
    if (line.size() > 200) line.resize(200);
    for (char& c : line)
        if (IsControlByte(static_cast<unsigned char>(c))) c = ' ';
    return line;
}

// Changes ASCII letters only, whatever the locale.
std::string Upper(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return text;
}

} // namespace

// Members may still be null when StartTls gives up half-way. SSL_free also frees the BIO once
// SSL_set_bio has handed it over.
struct MailSender::Tls {
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    ~Tls()
    {
        if (ssl) SSL_free(ssl);
        if (ctx) SSL_CTX_free(ctx);
    }
};

// The numbers are the operations passed to SendRequest, the codes those passed to ReceiveResponse.
// Lookup is by at(), so a new step needs its entry here, or its failure surfaces as
// std::out_of_range instead of a MailException.
ErrorMessage::ErrorMessage()
    : requests_{{0, "Send HELO cmd error"},
                {1, "Send AUTH cmd error"},
                {2, "Send user name error"},
                {3, "Send user password error"},
                {4, "Send MAIL FROM cmd error"},
                {5, "Send RCPT TO cmd error"},
                {6, "Send DATA cmd error"},
                {7, "Send mail header error"},
                {8, "Send mail content error"},
                {9, "Send mail end error"},
                {10, "Send QUIT cmd error"},
                {11, "Send STARTTLS cmd error"}},
      responses_{{"220", "Server connect error"},
                 {"250", "General server error"},
                 {"334", "Server authentication error"},
                 {"235", "Password error"},
                 {"354", "Server not ready for data"},
                 {"221", "Server didn't terminate session"}}
{
}

const ErrorMessage& ErrorMessage::GetInstance()
{
    static const ErrorMessage instance; // built once, also when two threads fail at once
    return instance;
}

const std::string& ErrorMessage::Request(int operation) const
{
    return requests_.at(operation);
}

const std::string& ErrorMessage::Response(const std::string& expectedCode) const
{
    return responses_.at(expectedCode);
}

void SetServerPortForTests(std::uint16_t port)
{
    g_port = port;
}

void SetReplyWaitForTests(int milliseconds)
{
    g_replyWait = milliseconds;
}

void SetDialogueWaitForTests(int milliseconds)
{
    g_dialogueWait = milliseconds;
}

// A negative wait stands for the usual reply wait; 0 is passed on as it is.
int RecvData(int sock, char* buffer, int least, int most, int waitMs)
{
    return RecvRange(sock, buffer, least, most, waitMs < 0 ? ReplyWait() : waitMs);
}

// Makes text fit for the DATA phase: line ends become CR LF, and a dot that starts a line is
// doubled so that it cannot be read as the end of the mail. "a\n.b" becomes "a\r\n..b".
// atLineStart carries the state from one piece of text to the next.
std::string DataTransparency(const std::string& text, bool& atLineStart)
{
    std::string out;
    out.reserve(text.size() + text.size() / 16 + 2);
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (atLineStart && c == '.') out += '.';
        if (c == '\n' && (i == 0 || text[i - 1] != '\r')) {
            out += "\r\n";
        } else if (c == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) {
            // Some servers end a line at a bare CR, so "\r.\r\n" could end the data.
            out += "\r\n";
            // Lets the assignment below see a line end, so that a dot after a bare CR is doubled
            // too.
            c = '\n';
        } else {
            out += c;
        }
        atLineStart = c == '\n';
    }
    return out;
}

// Addresses become part of command lines, where a CR LF inside one would end the command and begin
// another.
void CheckMailText(const MailInfo& info)
{
    bool bad = HasControlByte(info.GetSenderName()) || HasControlByte(info.GetSenderAddress());
    for (const auto& [name, address] : info.GetReceivers())
        bad = bad || HasControlByte(name) || HasControlByte(address);
    if (bad) throw MailException(kBadMailText);
}

// With no addresses given, Connect does the name lookup, and the time limit runs from now.
MailSender::MailSender(std::string server, std::string user, std::string password)
    : MailSender(std::move(server), {}, std::chrono::steady_clock::now(), std::move(user),
                 std::move(password))
{
}

// For a caller that already has the addresses: start lies in the past by whatever time was spent
// since, and that time counts against the dialogue's limit.
MailSender::MailSender(std::string server, std::vector<std::uint32_t> addresses,
                       std::chrono::steady_clock::time_point start, std::string user,
                       std::string password)
    : server_(std::move(server)), addresses_(std::move(addresses)), user_(std::move(user)),
      password_(std::move(password)), socket_(kInvalidSocket),
      end_(start + std::chrono::milliseconds(DialogueWait()))
{
    try {
        Connect();
        Hello();
        if (!user_.empty()) Login();
    } catch (...) {
        // The destructor does not run when a constructor throws, so the socket has to be closed
        // here. The password is needed for Login only and is wiped on both ways out.
        OPENSSL_cleanse(password_.data(), password_.size());
        Close();
        throw;
    }
    OPENSSL_cleanse(password_.data(), password_.size());
}

MailSender::~MailSender()
{
    // Covers a sender that was dropped without Quit, also after a failed step. Nothing may be
    // thrown out of a destructor.
    if (!ended_) {
        try {
            Quit();
        } catch (...) {
            // The failure that ended the dialogue early is the one reported.
        }
    }
    Close();
}

void MailSender::Connect()
{
    // The lookup may use all the time the dialogue has left; the shorter connect wait applies only
    // to the connecting below.
    if (addresses_.empty() && LookupIPv4(server_.c_str(), MsUntil(end_), &addresses_) != LookupResult::Found)
        throw MailException(kServerInfoError);
    // Every address of the server in turn, within the one connect step.
    socket_ = ConnectTcpAny(addresses_, htons(ServerPort()), MsUntil(StepEnd(kConnectWaitMs)));
    // No connection: the greeting's send reports it.
    if (socket_ == kInvalidSocket) return;
    // The header, the parts and the end of the mail go out back to back without
    // a reply between them; Nagle would hold each behind the server's delayed ACK.
    int on = 1;
    setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // In SMTP the server speaks first, so its greeting must be read before anything is sent;
    // otherwise it would be taken for the reply to EHLO.
    ReceiveResponse("220");
}

void MailSender::Hello()
{
    char name[256] = {};
    // The buffer is zeroed and one byte larger than the size given, so the name is terminated even
    // if it was cut.
    if (gethostname(name, 255) != 0) throw MailException(kLocalHostNameError);
    localName_ = name;
    if (socket_ == kInvalidSocket) throw MailException(ErrorMessage::GetInstance().Request(0), "no connection");

    SendRequest(0, "EHLO " + localName_ + "\r\n");
    std::vector<std::string> lines;
    Reply reply = ReadReply(lines);
    if (reply == Reply::None) throw MailException(ErrorMessage::GetInstance().Response("250"), "no reply");
    if (reply == Reply::Brief) return; // accepted, offering nothing
    // ReadReply has returned Lines, so there is at least one line to look at.
    if (lines[0].compare(0, 3, "250") != 0) {
        // A server that does not know EHLO refuses it; greet the old way.
        SendRequest(0, "HELO " + localName_ + "\r\n");
        ReceiveResponse("250");
        return;
    }
    bool offersTls = false;
    for (size_t i = 1; i < lines.size(); ++i) {
        // Skips the code and its separator: "250-STARTTLS" gives "STARTTLS". The last line may be
        // as short as "250", and the min keeps substr from throwing on it.
        std::string keyword = Upper(lines[i].substr(std::min<size_t>(4, lines[i].size())));
        while (!keyword.empty() && (keyword.back() == ' ' || keyword.back() == '\t'))
            keyword.pop_back();
        if (keyword == "STARTTLS") offersTls = true;
    }
    if (!offersTls) return;

    // From here on a refusal or a failed handshake throws; the dialogue does not fall back to the
    // plain socket.
    SendRequest(11, "STARTTLS\r\n");
    ReceiveResponse("220", kStartTlsRefused);
    StartTls();
    // SMTP starts afresh after the handshake, so the client greets again. Only the code of this
    // reply is checked, not what it offers.
    SendRequest(0, "EHLO " + localName_ + "\r\n");
    ReceiveResponse("250");
}

void MailSender::StartTls()
{
    // Whatever arrived before the handshake was not protected; drop it.
    received_.clear();
    // Kept local until the handshake is done. If it fails, the objects are freed on the way out
    // and Close, finding tls_ empty, goes straight to the socket.
    auto tls = std::make_unique<Tls>();
    tls->ctx = SSL_CTX_new(TLS_client_method());
    BIO* bio = SocketBioMethod() ? BIO_new(SocketBioMethod()) : nullptr;
    if (tls->ctx) {
        SSL_CTX_set_min_proto_version(tls->ctx, TLS1_2_VERSION);
        // Opportunistic, as mail servers are commonly set up with certificates
        // of their own making: the point is to keep the password off the wire.
        SSL_CTX_set_verify(tls->ctx, SSL_VERIFY_NONE, nullptr);
        tls->ssl = SSL_new(tls->ctx);
    }
    if (!tls->ssl || !bio) {
        // Not yet handed to an SSL object, so it must be freed here.
        if (bio) BIO_free(bio);
        ERR_clear_error();
        throw MailException(kStartTlsError);
    }
    BIO_set_data(bio, reinterpret_cast<void*>(intptr_t(socket_)));
    // The same BIO serves both directions, and the SSL object owns it from now on.
    SSL_set_bio(tls->ssl, bio, bio);
    // The server name extension carries host names only, so it is left out for a numeric address.
    if (!ReadIPv4Address(server_.c_str(), nullptr))
        SSL_set_tlsext_host_name(tls->ssl, server_.c_str());

    // One deadline for the whole handshake, however many rounds of waiting it takes.
    auto deadline = StepEnd(ReplyWait());
    for (;;) {
        int rc = SSL_connect(tls->ssl);
        if (rc == 1) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || !WaitForTls(tls->ssl, rc, socket_, int(left))) {
            ERR_clear_error();
            throw MailException(kStartTlsError);
        }
    }
    tls_ = std::move(tls);
}

// AUTH LOGIN: the server asks with 334 for the user name and again for the password, each sent in
// base64 on its own line, and accepts with 235.
void MailSender::Login()
{
    SendRequest(1, "AUTH LOGIN\r\n");
    ReceiveResponse("334");
    SendRequest(2, Base64Encode(user_) + "\r\n");
    ReceiveResponse("334");
    std::string secret = Base64Encode(password_) + "\r\n";
    try {
        SendRequest(3, secret);
    } catch (...) {
        // The encoded line reveals the password as well, so it is wiped whether or not the send
        // succeeded.
        OPENSSL_cleanse(secret.data(), secret.size());
        throw;
    }
    OPENSSL_cleanse(secret.data(), secret.size());
    ReceiveResponse("235");
}

// Does nothing without a wrapper. The order is fixed: SendHeader opens the DATA phase that
// SendContent fills and SendEnd closes.
void MailSender::SendMail()
{
    if (!wrapper_) return;
    SendHeader();
    SendContent();
    SendEnd();
}

void MailSender::SendHeader()
{
    // Checked before the first command, so a bad text is reported without a mail having been begun
    // on the server.
    CheckMailText(wrapper_->Info());
    SendRequest(4, "MAIL FROM: " + wrapper_->SenderAddress() + "\r\n");
    ReceiveResponse("250");
    // A refused receiver throws, so the mail then goes to none of them.
    for (wrapper_->TraverseReceiver(); wrapper_->HasMoreReceiver();) {
        SendRequest(5, "RCPT TO: " + wrapper_->NextReceiverAddress() + "\r\n");
        ReceiveResponse("250");
    }
    SendRequest(6, "DATA\r\n");
    // After 354 the server takes everything as mail text until the end mark, so no reply is read
    // again before SendEnd.
    ReceiveResponse("354");
    bool atLineStart = true;
    SendRequest(7, DataTransparency(wrapper_->Header(), atLineStart));
}

void MailSender::SendContent()
{
    // The header block ends with its empty line, so every part starts a line.
    bool atLineStart = true;
    for (wrapper_->TraverseContent(); wrapper_->HasMoreContent();)
        SendRequest(8, DataTransparency(wrapper_->NextContent(), atLineStart));
}

void MailSender::SendEnd()
{
    // Sent without DataTransparency, which would double its dot and hide the end from the server.
    SendRequest(9, MailWrapper::MailEnd());
    // The one reply to header, parts and end together; only now has the server taken the mail.
    ReceiveResponse("250");
}

void MailSender::Quit()
{
    if (ended_) return;
    // Set before sending, so that the destructor does not try QUIT a second time if this attempt
    // throws.
    ended_ = true;
    try {
        SendRequest(10, "QUIT\r\n");
        ReceiveResponse("221");
    } catch (...) {
        Close();
        throw;
    }
    Close();
}

// Sends the whole text or throws; operation only selects the error message. Without a socket
// neither branch runs, sent stays 0 and the check at the end throws.
void MailSender::SendRequest(int operation, const std::string& text)
{
    int length = int(text.size());
    int sent = 0;
    if (socket_ != kInvalidSocket && !tls_) {
        // A reply wait each time the socket cannot take more, while the dialogue has time.
        while (sent < length) {
            // The socket may take only part of the text, so the loop goes on from sent.
            ssize_t rc = ::send(socket_, text.data() + sent, size_t(length - sent), MSG_NOSIGNAL);
            if (rc > 0) {
                sent += int(rc);
            } else if (rc < 0 && errno == EINTR) {
                continue;
            } else if (rc == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) ||
                       WaitWritable(socket_, MsUntil(StepEnd(ReplyWait()))) < 1) {
                break;
            }
        }
    } else if (tls_) {
        auto deadline = StepEnd(ReplyWait());
        while (sent < length) {
            size_t written = 0;
            // After a wait the call is repeated with the same pointer and length, as OpenSSL
            // requires, because sent moves only on success.
            int rc = SSL_write_ex(tls_->ssl, text.data() + sent, size_t(length - sent), &written);
            if (rc == 1) {
                sent += int(written);
                continue;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0 || !WaitForTls(tls_->ssl, rc, socket_, int(left))) break;
        }
        ERR_clear_error();
    }
    if (sent != length) throw MailException(ErrorMessage::GetInstance().Request(operation));
}

// Returns as soon as at least one byte is there. Over TLS a time-out, a close and a failure all
// give 0; ReadReply treats any result of 0 or less as the end.
int MailSender::Receive(char* buffer, int most, int waitMs)
{
    if (!tls_) return RecvData(socket_, buffer, 1, most, waitMs);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        size_t got = 0;
        int rc = SSL_read_ex(tls_->ssl, buffer, size_t(most), &got);
        if (rc == 1) return int(got);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || !WaitForTls(tls_->ssl, rc, socket_, int(left))) {
            ERR_clear_error();
            return 0;
        }
    }
}

// Gathers one reply, which may span lines: "250-a" has a dash after its code and is followed by
// more, "250 b" is the last. Bytes behind the last line stay in received_ for the next call.
MailSender::Reply MailSender::ReadReply(std::vector<std::string>& lines)
{
    lines.clear();
    if (socket_ == kInvalidSocket) return Reply::None;
    // Set once for the whole reply, so a server that sends it in small pieces gains no extra time.
    auto deadline = StepEnd(ReplyWait());
    size_t total = 0;
    for (;;) {
        size_t end;
        while ((end = received_.find('\n')) != std::string::npos) {
            std::string line = received_.substr(0, end);
            received_.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // A first line of fewer than three bytes is a brief reply, not
            // checked (its line end does not count).
            if (lines.empty() && line.size() < 3) return Reply::Brief;
            bool more = line.size() >= 4 && line[3] == '-';
            lines.push_back(std::move(line));
            // The last line has its code followed by a blank, or nothing.
            if (!more) return Reply::Lines;
        }
        // total counts the bytes read in this call, so an endless run of continuation lines is
        // stopped as well as one endless line.
        if (total > kMaxReplyBytes) return Reply::None;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()).count();
        int got = 0;
        char buffer[4096];
        if (left > 0) got = Receive(buffer, sizeof buffer, int(left));
        if (got <= 0) {
            // The wait ran out or the server closed: one or two bytes that
            // came are a brief reply; nothing at all, or a reply cut short,
            // is none.
            if (lines.empty() && !received_.empty() && received_.size() <= 2) {
                received_.clear();
                return Reply::Brief;
            }
            return Reply::None;
        }
        received_.append(buffer, size_t(got));
        total += size_t(got);
    }
}

// Passes a brief reply without a check; otherwise the first line must begin with the expected
// code. failure, when given, replaces the standard text for that code.
void MailSender::ReceiveResponse(const std::string& expectedCode, const char* failure)
{
    std::vector<std::string> lines;
    Reply reply = ReadReply(lines);
    if (reply == Reply::Brief) return;
    if (reply == Reply::None || lines.front().compare(0, 3, expectedCode) != 0)
        throw MailException(failure ? failure : ErrorMessage::GetInstance().Response(expectedCode),
                            reply == Reply::None ? "no reply" : "the server answered " + Printable(lines.front()));
}

// With 27 s of a 30 s dialogue gone, a reply wait of 10 s ends after 3 s. Once end_ has passed,
// the result lies in the past and no waiting time is left.
std::chrono::steady_clock::time_point MailSender::StepEnd(int stepMs) const
{
    return std::min(std::chrono::steady_clock::now() + std::chrono::milliseconds(stepMs), end_);
}

// May be called repeatedly, as Quit and then the destructor do. TLS goes first, because its
// closing message still needs the open socket.
void MailSender::Close()
{
    if (tls_) {
        SSL_shutdown(tls_->ssl); // one close_notify, not waiting for the server's
        ERR_clear_error();
        tls_.reset();
    }
    if (socket_ != kInvalidSocket) {
        ::close(socket_);
        socket_ = kInvalidSocket;
    }
    received_.clear();
}

} // namespace SMailer
