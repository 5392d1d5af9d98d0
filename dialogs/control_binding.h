#pragma once
// Binds a member pointer to the template's own control of an id. Used in
// place of DDX_Control for lists and combo boxes: their notifications are
// reported through the object that created the control, so taking the
// control over into another object would silence them.
#include "platform/ui/dialog.h"

template <class T>
void DDX_Bind(CDataExchange* dx, int id, T*& control) {
    control = dynamic_cast<T*>(dx->PrepareCtrl(id));
    if (!control) dx->Fail();
}
