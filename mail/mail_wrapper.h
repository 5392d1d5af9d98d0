#pragma once
// Renders one message record as the texts of an SMTP dialogue.
#include <string>

#include "mail/mime.h"

namespace SMailer {

class MailWrapper {
public:
    // The record and its parts must outlive the wrapper.
    explicit MailWrapper(MailInfo* info) : info_(info) {}
    ~MailWrapper();
    MailWrapper(const MailWrapper&) = delete;
    MailWrapper& operator=(const MailWrapper&) = delete;

    std::string SenderAddress() const;
    static std::string QuotedName(const std::string& name);
    std::string From() const;
    // Leaves the receiver cursor at the end.
    std::string To();
    static std::string Date();
    std::string Header();

    void TraverseReceiver();
    bool HasMoreReceiver() const;
    std::string NextReceiverAddress();

    void TraverseContent();
    bool HasMoreContent() const;
    const std::string& NextContent();

    static std::string MailEnd();

    const MailInfo& Info() const { return *info_; }

private:
    MailInfo* info_;
    MailInfo::Receivers::const_iterator receiver_;
    std::string contentBuffer_;
    MailInfo::MimeContents::const_iterator content_;
};

// Zone text of a UTC offset in seconds: "+0800", "-0330".
std::string ZoneText(long offsetSeconds);

} // namespace SMailer
