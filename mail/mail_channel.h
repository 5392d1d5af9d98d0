#pragma once
// The mail channel of the alarm sink. The application installs it at start-up:
//     InstallAlarmMailer(&MailChannel());
#include "alarm/channel_services.h"

// One process-wide instance over IsValidMailAddress and SendMail.
IAlarmMailer& MailChannel();
