/*
 * Checks addresses and sends one mail, turning the mail layer's exceptions into a bool and an
 * optional reason. Both public senders go through Send, which fills the record, has it checked,
 * connects, sends and quits. They differ in who looks the server up and whether the caller learns
 * the reason.
 */
#include "mail/send_mail.h"

#include <cstring>
#include <string>

#include "core/text.h"
#include "mail/mail_sender.h"

namespace {

// The display name of an address: its text up to the first '@'.
std::string LocalPart(const std::string& address)
{
    // Without an '@', find gives npos and the whole text becomes the name.
    return address.substr(0, address.find('@'));
}

} // namespace

bool IsValidMailAddress(const char* address)
{
    // Zeroed and one byte larger than the scan limit of 255, so a full field still ends in a null.
    char user[256] = {};
    char domain[256] = {};
    return ScanPatternV(address ? address : "", "%@%", 255, user, domain) == 2 && user[0] &&
           domain[0];
}

namespace {

// No addresses: the dialogue looks the server up itself.
bool Send(const char* server, const std::vector<std::uint32_t>& addresses, std::chrono::steady_clock::time_point start,
          const char* sender, const char (*receivers)[256], int count, const char* user,
          const char* password, const char* subject, const char* body, std::string* failure)
{
    SMailer::MailInfo info;
    std::string senderText = sender;
    info.SetSenderName(LocalPart(senderText));
    info.SetSenderAddress(senderText);
    for (int i = 0; i < count; ++i) {
        // A slot filled to all 256 bytes has no terminator; strnlen keeps the read inside it.
        std::string slot(receivers[i], strnlen(receivers[i], 256));
        if (slot.empty()) continue;
        info.AddReceiver(LocalPart(slot), slot);
    }
    info.SetPriority(SMailer::HighPriority);
    info.SetSubject(subject);
    // The record holds only a pointer to the part, so the part lives outside the try block, as
    // long as the record.
    SMailer::TextPlainContent part(body, "gb2312");
    info.AddMimeContent(&part);

    bool sent = false;
    try {
        // Refused before anything goes on the wire.
        SMailer::CheckMailText(info);
        SMailer::MailSender mailer(server, addresses, start, user, password);
        SMailer::MailWrapper wrapper(&info);
        mailer.SetMail(&wrapper);
        mailer.SendMail();
        // Set before Quit: the mail is already accepted, and a failing QUIT must not report it as
        // unsent, or a caller might send it twice.
        sent = true;
        mailer.Quit();
    } catch (const SMailer::MailException& e) {
        DebugTrace("MAIL : Exception : %s", e.what());
        // The text and detail are joined by a comma, as in "Start TLS error, no reply". A failure
        // after sending is traced only.
        if (failure && !sent) *failure = e.Detail().empty() ? e.what() : e.what() + (", " + e.Detail());
    } catch (...) {
        // Nothing may escape to callers, who expect only true or false.
        if (failure && !sent) *failure = "the mail layer failed";
    }
    return sent;
}

} // namespace

bool SendMail(const char* server, const char* sender, const char (*receivers)[256], int count,
              const char* user, const char* password, const char* subject, const char* body)
{
    // An empty list leaves the lookup to the dialogue, and its time bound starts now.
    return Send(server, {}, std::chrono::steady_clock::now(), sender, receivers, count, user,
                password, subject, body, nullptr);
}

bool SendMailVia(const char* server, const std::vector<std::uint32_t>& addresses,
                 std::chrono::steady_clock::time_point start,
                 const char* sender, const char (*receivers)[256], int count, const char* user,
                 const char* password, const char* subject, const char* body, std::string* failure)
{
    return Send(server, addresses, start, sender, receivers, count, user, password, subject, body,
                failure);
}
