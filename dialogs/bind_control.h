#pragma once
// Binds a member pointer to a template control during data exchange.
//
// The template's control objects send the notifications (clicks, item
// changes); subclassing one into a member object would detach the object that
// sends them, so the dialogs keep pointers to the template's own controls,
// valid while the dialog runs.
#include "platform/ui/dialog.h"

template <class T>
void DDX_ControlPtr(CDataExchange* dx, int id, T*& member) {
    member = dynamic_cast<T*>(dx->PrepareCtrl(id));
    if (!member) dx->Fail();
}
