/*
 * Gives mail tests an SMTP server on the loopback, either a forked Python process or a thread that
 * plays fixed replies. The process reports through files in its temporary directory, its port
 * first and then each mail, and the test polls for them. The thread serves one connection and
 * records commands and mail text under a mutex. Reading those records stops and joins the thread
 * first, so it ends a dialogue that is still running.
 */
#include "mail_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace mailtest {

namespace {

using Clock = std::chrono::steady_clock;

void SleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

TempDir::TempDir()
{
    char name[] = "/tmp/ostiv-mail-XXXXXX";
    // On failure the path stays empty, which SmtpPeer checks before it starts anything and the
    // destructor before it removes anything.
    if (mkdtemp(name)) path_ = name;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

bool MaskDate(std::string& mail)
{
    static const char* const kDays = "Mon Tue Wed Thu Fri Sat Sun";
    static const char* const kMonths = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec";
    // A: letter, 9: digit, s: sign; anything else stands for itself.
    const std::string shape = "AAA, 99 AAA 99 99:99:99 s9999";
    // The search begins with a line end, so a Date header on the very first line is not found. The
    // 8 skipped below are the length of this pattern.
    size_t start = mail.find("\r\nDate: ");
    if (start == std::string::npos) return false;
    start += 8;
    size_t end = mail.find("\r\n", start);
    // The shape is 29 characters long, so a four-digit year already fails here.
    if (end == std::string::npos || end - start != shape.size()) return false;
    std::string value = mail.substr(start, end - start);
    for (size_t i = 0; i < shape.size(); ++i) {
        char c = value[i];
        bool ok = shape[i] == 'A'   ? isalpha((unsigned char)c)
                  : shape[i] == '9' ? isdigit((unsigned char)c)
                  : shape[i] == 's' ? (c == '+' || c == '-')
                                    : c == shape[i];
        if (!ok) return false;
    }
    // The shape check has ensured three letters, so a match in these lists is a whole name and
    // cannot span a blank. Case counts: "thu" fails. Whether the weekday fits the date is not
    // checked.
    if (!std::strstr(kDays, value.substr(0, 3).c_str()) ||
        !std::strstr(kMonths, value.substr(8, 3).c_str()))
        return false;
    mail.replace(start, end - start, "DATE");
    return true;
}

bool ReadWholeFile(const std::string& path, std::string& content)
{
    std::ifstream in(path, std::ios::binary);
    // False means only that the file could not be opened, and content is then untouched. An empty
    // file gives true and an empty string.
    if (!in) return false;
    std::ostringstream all;
    all << in.rdbuf();
    content = all.str();
    return true;
}

bool MakeSelfSignedCertificate(const std::string& dir)
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    bool ok = key && cert;
    if (ok) {
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Valid from an hour ago, so a small clock difference does no harm, until two days ahead.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 24 * 3600);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        // The issuer is the certificate's own subject and the signing key its own key, which makes
        // it self-signed.
        ok = X509_set_issuer_name(cert, name) == 1 && X509_set_pubkey(cert, key) == 1 &&
             X509_sign(cert, key, EVP_sha256()) > 0;
    }
    if (ok) {
        FILE* keyFile = std::fopen((dir + "/key.pem").c_str(), "w");
        FILE* certFile = std::fopen((dir + "/cert.pem").c_str(), "w");
        ok = keyFile && certFile &&
             PEM_write_PrivateKey(keyFile, key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
             PEM_write_X509(certFile, cert) == 1;
        if (keyFile) std::fclose(keyFile);
        if (certFile) std::fclose(certFile);
    }
    // Both calls accept null, and the certificate holds its own reference to the key, so both are
    // released on every path.
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}

// Starts the server and waits until it has written its port. Each early return leaves port_ at 0,
// which Started() reports as false.
SmtpPeer::SmtpPeer(const Options& options)
{
    if (dir_.Path().empty()) return;
    std::string script = std::string(OSTIV_SOURCE_DIR) + "/tests/mail/smtp_peer.py";
    std::vector<std::string> args = {"/usr/bin/python3", script, dir_.Path()};
    if (options.auth) {
        args.insert(args.end(), {"--user", options.user, "--password", options.password});
    }
    if (options.tls) {
        if (!MakeSelfSignedCertificate(dir_.Path())) return;
        args.insert(args.end(), {"--tls", dir_.Path() + "/cert.pem", dir_.Path() + "/key.pem"});
    }
    // These pointers lead into the strings of args, so args must not change between here and
    // execv.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const std::string dirPath = dir_.Path();
    // Taken before the fork, so that the child can tell whether its parent is still the same
    // process.
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // The server never outlives the test that started it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that dies after the prctl call; one that died
        // before it shows up as a different parent id.
        if (getppid() != parent) _exit(1);
        // The server's own chatter goes to a log beside its mails.
        int log = open((dirPath + "/peer.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (log >= 0) {
            dup2(log, 1);
            dup2(log, 2);
        }
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit runs no destructors or exit handlers, so the child
        // does not remove the directory its parent is using.
        _exit(127);
    }
    if (pid_ < 0) return;
    auto deadline = Clock::now() + std::chrono::seconds(20);
    std::string text;
    while (Clock::now() < deadline) {
        // The file can exist before its text is written, so an empty one means waiting on.
        if (ReadWholeFile(dir_.Path() + "/port", text) && !text.empty()) {
            port_ = std::uint16_t(std::atoi(text.c_str()));
            return;
        }
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            // The process has been reaped and its id may be reused, so the destructor must not
            // signal it.
            pid_ = -1;
            return;
        }
        SleepMs(20);
    }
}

SmtpPeer::~SmtpPeer()
{
    // The body runs before dir_ is destroyed, so the server has ended by the time its directory is
    // removed. It gets 5 seconds to leave by itself before it is killed.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        auto deadline = Clock::now() + std::chrono::seconds(5);
        while (waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                break;
            }
            SleepMs(10);
        }
    }
}

bool SmtpPeer::WaitMail(int n, std::string& data, std::string& info, int waitMs) const
{
    std::string base = dir_.Path() + "/mail-" + std::to_string(n);
    auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    // The files are tried before the clock is checked, so even a wait of 0 finds a mail that is
    // already there.
    do {
        // The server renames the data file last, so both are whole once it exists.
        if (ReadWholeFile(base + ".eml", data)) return ReadWholeFile(base + ".json", info);
        SleepMs(20);
    } while (Clock::now() < deadline);
    return false;
}

int SmtpPeer::MailCount() const
{
    // Counts up from mail-1 to the first number without a file, so a gap would end the count.
    int n = 0;
    while (std::filesystem::exists(dir_.Path() + "/mail-" + std::to_string(n + 1) + ".eml")) ++n;
    return n;
}

ScriptedServer::ScriptedServer(std::map<std::string, std::string> overrides, Pace pace)
    : replies_{{"GREETING", "220 scripted ready"},
               {"EHLO", "250-scripted\r\n250 AUTH LOGIN"},
               {"HELO", "250 scripted"},
               {"AUTH", "334 VXNlcm5hbWU6"},
               {"AUTH-USER", "334 UGFzc3dvcmQ6"},
               {"AUTH-PASS", "235 welcome"},
               {"MAIL", "250 sender ok"},
               {"RCPT", "250 receiver ok"},
               {"DATA", "354 go ahead"},
               {".", "250 queued"},
               {"QUIT", "221 bye"}},
      pace_(pace)
{
    // Replaces a default reply or adds one for a word that has none.
    for (auto& [word, reply] : overrides) replies_[word] = reply;
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The address still has port 0, so bind picks a free port and getsockname reads it back. On
    // failure port_ stays 0 and no thread starts.
    if (listener_ < 0 || bind(listener_, (sockaddr*)&address, length) != 0 ||
        listen(listener_, 4) != 0 || getsockname(listener_, (sockaddr*)&address, &length) != 0)
        return;
    port_ = ntohs(address.sin_port);
    // Started once the socket listens: a client may connect at once and waits in the backlog until
    // Serve accepts it.
    thread_ = std::thread([this] { Serve(); });
}

ScriptedServer::~ScriptedServer()
{
    // The thread polls the listener, so it must be joined before the socket is closed.
    Finish();
    if (listener_ >= 0) close(listener_);
}

void ScriptedServer::Finish()
{
    // Every command is recorded before it is answered, and the client has
    // read its last answer (or given up) by now.
    stop_ = true;
    // The check lets Commands, Data and the destructor each call this in turn.
    if (thread_.joinable()) thread_.join();
}

std::vector<std::string> ScriptedServer::Commands()
{
    Finish();
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

std::string ScriptedServer::Data()
{
    Finish();
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
}

std::string ScriptedServer::ReplyTo(const std::string& word) const
{
    auto found = replies_.find(word);
    return found != replies_.end() ? found->second : "500 unknown command";
}

bool ScriptedServer::Pause(int ms) const
{
    // Sleeps in slices of at most 10 ms so that a stop is noticed soon. A pause of 25 ms takes
    // three slices, about 30 ms; one of 0 only reports whether to go on.
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!stop_ && Clock::now() < end) SleepMs(std::min(10, ms));
    return !stop_;
}

void ScriptedServer::Serve()
{
    // One limit of 20 seconds covers both the wait for a client and the whole dialogue.
    auto deadline = Clock::now() + std::chrono::seconds(20);
    pollfd waitAccept{listener_, POLLIN, 0};
    int connection = -1;
    while (connection < 0 && !stop_ && Clock::now() < deadline) {
        // The short timeout brings the loop back to look at stop_ and the deadline.
        if (poll(&waitAccept, 1, 50) > 0) connection = accept(listener_, nullptr, nullptr);
    }
    if (connection < 0) return;

    // Returns false when the script closes the connection.
    auto answer = [&](const std::string& word) {
        std::string reply = ReplyTo(word);
        const std::string closing = "<close>";
        // The closing mark is taken off first, so "text<bare><close>" obeys both marks, while
        // "text<close><bare>" would send "<close>" as text and stay open.
        bool close = reply.size() >= closing.size() &&
                     reply.compare(reply.size() - closing.size(), closing.size(), closing) == 0;
        if (close) reply.resize(reply.size() - closing.size());
        const std::string bare = "<bare>";
        bool lineEnd = !(reply.size() >= bare.size() &&
                         reply.compare(reply.size() - bare.size(), bare.size(), bare) == 0);
        if (!lineEnd) reply.resize(reply.size() - bare.size());
        if (!Pause(pace_.replyDelayMs)) return false;
        // An empty reply sends nothing, not even a line end; "<close>" alone closes without a
        // word.
        if (!reply.empty()) {
            if (lineEnd) reply += "\r\n";
            if (pace_.byteGapMs <= 0) {
                // MSG_NOSIGNAL turns a client that has gone into an error; otherwise SIGPIPE could
                // end the test process.
                send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
            } else {
                for (char c : reply)
                    if (!Pause(pace_.byteGapMs) || send(connection, &c, 1, MSG_NOSIGNAL) != 1)
                        return false;
            }
        }
        return !close;
    };

    // Says how the next line is read: as a command, as one of the two login lines, or as mail
    // text.
    enum { Commands, User, Password, Data } state = Commands;
    bool open = answer("GREETING");
    std::string pending;
    while (open && !stop_ && Clock::now() < deadline) {
        pollfd readable{connection, POLLIN, 0};
        if (poll(&readable, 1, 50) <= 0) continue;
        char buffer[4096];
        ssize_t got = recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        pending.append(buffer, size_t(got));
        size_t end;
        // A read may hold part of a line or several. After "MAIL FROM:<a>\r\nRC" the first line is
        // answered and "RC" stays in pending for the next read.
        while (open && (end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end + 1);
            pending.erase(0, end + 1);
            std::string word;
            if (state == Data) {
                // Mail text is stored as it came, with doubled leading dots kept, and is not
                // answered. Only a dot alone with CR LF ends it.
                if (line != ".\r\n") {
                    std::lock_guard<std::mutex> lock(mutex_);
                    data_ += line;
                    continue;
                }
                word = ".";
            } else if (state == User) {
                word = "AUTH-USER";
            } else if (state == Password) {
                word = "AUTH-PASS";
            } else {
                // The word is put in upper case, so "mail from:<a>" is looked up as "MAIL".
                for (char c : line) {
                    if (c == ' ' || c == '\r' || c == '\n') break;
                    word += char(toupper((unsigned char)c));
                }
            }
            {
                // The lock is released before the answer, which may pause for long.
                std::lock_guard<std::mutex> lock(mutex_);
                commands_.push_back(word);
            }
            std::string reply = ReplyTo(word);
            open = answer(word);
            // Only 334 and 354 ask for more input. If DATA is overridden with a 554 reply, the
            // lines after it are read as commands.
            bool goOn = reply.compare(0, 3, "334") == 0 || reply.compare(0, 3, "354") == 0;
            if (word == "AUTH") state = goOn ? User : Commands;
            else if (word == "AUTH-USER") state = goOn ? Password : Commands;
            else if (word == "DATA") state = goOn ? Data : Commands;
            else state = Commands;
        }
    }
    close(connection);
}

} // namespace mailtest
