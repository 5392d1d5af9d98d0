/*
 * Adapts the free mail functions to the IAlarmMailer interface, passing arguments and results
 * through unchanged and keeping no state of its own.
 */
#include "mail/mail_channel.h"

#include "mail/send_mail.h"

namespace {

class MailChannelImpl final : public IAlarmMailer {
public:
    // The leading :: is needed here and below: without it the name would find this member first
    // and the call would recurse.
    bool IsValidMailAddress(const char* address) override { return ::IsValidMailAddress(address); }
    bool SendMail(const char* server, const char* sender, const char (*receivers)[256],
                  int receiverCount, const char* userName, const char* password,
                  const char* subject, const char* body) override
    {
        return ::SendMail(server, sender, receivers, receiverCount, userName, password, subject,
                          body);
    }
    bool SendMailVia(const char* server, const std::vector<std::uint32_t>& addresses,
                     std::chrono::steady_clock::time_point start, const char* sender,
                     const char (*receivers)[256], int receiverCount, const char* userName,
                     const char* password, const char* subject, const char* body,
                     std::string* failure) override
    {
        return ::SendMailVia(server, addresses, start, sender, receivers, receiverCount, userName,
                             password, subject, body, failure);
    }
};

} // namespace

IAlarmMailer& MailChannel()
{
    // Built on the first call, also when threads race for it; callers get a reference and must not
    // delete it.
    static MailChannelImpl channel;
    return channel;
}
