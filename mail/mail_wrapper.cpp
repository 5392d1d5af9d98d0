/*
 * Turns a mail record into the pieces an SMTP dialogue sends: envelope addresses, the header
 * block, one text for each body part, and the closing text. The caller walks receivers and parts
 * with a Traverse, HasMore, Next cycle, and Traverse has to come first because it sets the cursor.
 * The header announces the boundary that the parts and the end text repeat, so the pieces only
 * form a valid mail when sent in that order.
 */
#include "mail/mail_wrapper.h"

#include <cstdio>
#include <ctime>

namespace SMailer {

MailWrapper::~MailWrapper()
{
    contentBuffer_.clear();
    contentBuffer_.shrink_to_fit();
}

std::string MailWrapper::SenderAddress() const
{
    return "<" + info_->GetSenderAddress() + ">";
}

std::string MailWrapper::QuotedName(const std::string& name)
{
    // An unnamed party gets no quotes at all, so From gives "<a@b>" and not "\"\" <a@b>".
    if (name.empty()) return std::string();
    return "\"" + name + "\" ";
}

std::string MailWrapper::From() const
{
    return QuotedName(info_->GetSenderName()) + SenderAddress();
}

std::string MailWrapper::To()
{
    std::string to;
    // Uses the same cursor as the receiver walk, so calling To or Header during such a walk ends
    // it.
    for (TraverseReceiver(); HasMoreReceiver(); ++receiver_)
        to += QuotedName(receiver_->first) + "<" + receiver_->second + ">, ";
    // Drops the last ", ". Without receivers there is nothing to cut, and size() - 2 would wrap
    // around.
    if (!to.empty()) to.resize(to.size() - 2);
    return to;
}

std::string ZoneText(long offsetSeconds)
{
    char sign = offsetSeconds < 0 ? '-' : '+';
    // The sign is taken off first so that division and remainder work on a positive number: -12600
    // gives 210 minutes, hence "-0330".
    long minutes = (offsetSeconds < 0 ? -offsetSeconds : offsetSeconds) / 60;
    char text[16];
    std::snprintf(text, sizeof text, "%c%02ld%02ld", sign, minutes / 60 % 100, minutes % 60);
    return text;
}

std::string MailWrapper::Date()
{
    // English names whatever the locale: the header is read by machines.
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[256];
    std::snprintf(text, sizeof text, "%s, %02d %s %02d %02d:%02d:%02d %s",
                  kDays[local.tm_wday % 7], local.tm_mday, kMonths[local.tm_mon % 12],
                  local.tm_year % 100, local.tm_hour, local.tm_min, local.tm_sec,
                  ZoneText(local.tm_gmtoff).c_str());
    return text;
}

std::string MailWrapper::Header()
{
    std::string header;
    header += "From: " + From() + "\r\n";
    header += "To: " + To() + "\r\n";
    header += "Date: " + Date() + "\r\n";
    header += "Subject: " + info_->GetSubject() + "\r\n";
    header += "X-Mailer: " + MailerName + "\r\n";
    header += "X-Priority: " + info_->GetPriority() + "\r\n";
    header += "MIME-Version: 1.0\r\n";
    header += "Content-type: multipart/mixed; boundary=\"" + Boundary + "\"\r\n";
    // The empty line ends the headers; what follows is body.
    header += "\r\n";
    return header;
}

void MailWrapper::TraverseReceiver()
{
    receiver_ = info_->GetReceivers().begin();
}

bool MailWrapper::HasMoreReceiver() const
{
    return receiver_ != info_->GetReceivers().end();
}

std::string MailWrapper::NextReceiverAddress()
{
    // Call only while HasMoreReceiver is true.
    std::string address = "<" + receiver_->second + ">";
    ++receiver_;
    return address;
}

void MailWrapper::TraverseContent()
{
    content_ = info_->GetMimeContents().begin();
}

bool MailWrapper::HasMoreContent() const
{
    return content_ != info_->GetMimeContents().end();
}

const std::string& MailWrapper::NextContent()
{
    MimeContent* part = *content_;
    ++content_;
    // The buffer is refilled here, so the returned reference holds one part until the next call.
    contentBuffer_ = "--" + Boundary + "\r\n";
    contentBuffer_ += "Content-Type: " + part->Type() + "\r\n";
    std::string disposition = part->Disposition();
    if (!disposition.empty()) contentBuffer_ += "Content-Disposition: " + disposition + "\r\n";
    contentBuffer_ += "Content-Transfer-Encoding: " + part->TransEncoding() + "\r\n\r\n";
    contentBuffer_ += part->Content() + "\r\n\r\n";
    return contentBuffer_;
}

std::string MailWrapper::MailEnd()
{
    // The two trailing dashes close the multipart body; the lone dot ends the DATA phase.
    return "\r\n--" + Boundary + "--\r\n" + ".\r\n";
}

} // namespace SMailer
