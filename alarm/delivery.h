#pragma once
// Alarm mail and SMS calls. Those raised on the window's thread go to one
// delivery thread, which makes them one after another in the order raised,
// so the window never waits on a mail or SMS peer; any other thread (a poll
// thread) makes its own. Once the program or the calling poll thread's
// device is stopping, no new call starts; ostiv.log names each call not made.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Calls beyond this many waiting are dropped, and ostiv.log counts them.
constexpr size_t kAlarmDeliveryQueueLimit = 256;

// On the window's thread at start-up: calls raised on this thread go to the
// delivery thread from now on. False when the system refused the thread;
// the calls are then made on the caller's thread.
bool StartAlarmDelivery();
// At exit, once the program stop is requested: the calls still queued are
// not made (ostiv.log names them), and the thread ends after the call under
// way, which keeps its own bound. Returns at once.
void StopAlarmDelivery();
// Waits at most waitMs for the thread stopped last; true when it has ended.
// One still busy is left to end by itself.
bool WaitAlarmDeliveryEnded(uint32_t waitMs);

// kind: "mail" or "SMS"; text: the alarm text, whose first line names the
// call in ostiv.log. Hands the call over, makes it here, or records why not.
// call returns empty when it delivered, else why not, which ostiv.log gets.
void MakeAlarmCall(const char* kind, const char* text, std::function<std::string()> call);
