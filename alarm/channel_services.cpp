/*
 * Holds two process-wide pointers in atomics, so any thread can read what was last installed; the
 * objects stay owned by whoever passed them in.
 */
#include "alarm/channel_services.h"

#include <atomic>

#include "alarm/channels.h"

namespace {
std::atomic<IAlarmWindowServices*> g_WindowServices{nullptr};
std::atomic<IAlarmMailer*> g_Mailer{nullptr};
}  // namespace

void InstallAlarmWindowServices(IAlarmWindowServices* services) { g_WindowServices = services; }
void InstallAlarmMailer(IAlarmMailer* mailer) { g_Mailer = mailer; }

IAlarmWindowServices* InstalledWindowServices() { return g_WindowServices.load(); }
IAlarmMailer* InstalledMailer() { return g_Mailer.load(); }
