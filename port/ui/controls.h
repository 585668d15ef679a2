// The predefined control classes of dialog templates as Qt widgets.
#pragma once

#include <QString>
#include <QWidget>

#include "resources/resources.h"
#include "ui_internal.h"
#include "window_system.h"

namespace korvane::ui {

// Creates one template item as a child of the dialog, placed in pixels with
// the dialog's base units, and registers its handle.
HWND CreateControl(const korvane::res::DialogItem& item, QWidget* dialog, HWND hDlg, BaseUnits units);

QString ControlText(const Window& w);
void SetControlText(Window& w, const QString& text);
// EM_LIMITTEXT: at most limit bytes of narrow text; 0 lifts the limit.
void SetEditLimit(Window& w, int limit);

}  // namespace korvane::ui
