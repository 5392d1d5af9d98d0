#pragma once
// What the alarm sink reaches through the installed services (null: none yet).
#include "alarm/channel_services.h"

IAlarmWindowServices* InstalledWindowServices();
IAlarmMailer* InstalledMailer();
