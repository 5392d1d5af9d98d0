/*
 * Holds the About box's fixed layout: an icon, the line with product and version, and a default OK
 * button.
 */
#include "app/about_dlg.h"

#include "app/resources.h"

const DialogTemplate kAboutTemplate = {
    100, 222, 69, "关于", "新宋体", 9, WS_CAPTION | WS_SYSMENU,
    {
        {ControlKind::Icon, -1, "", 11, 17, 21, 20, 0, nullptr, {}, kIconMain},
        {ControlKind::Static, -1, "Quenlor攻击监控软件 v3.6", 42, 12, 116, 8},
        {ControlKind::Button, IDOK, "确定", 162, 6, 50, 16, BS_DEFPUSHBUTTON | WS_TABSTOP},
    },
};
