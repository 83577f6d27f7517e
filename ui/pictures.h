// The pictures of the window: the buttons' own pictures (a running figure for the start, an
// exit door for the exit, each with a greyed variant for the disabled button), the desktop
// style's standard pictures for the stop and the options, and the program's icon.
#pragma once

#include <QIcon>

namespace ui {

QIcon RunningFigure();
QIcon ExitDoor();
QIcon CancelPicture();  // the standard picture of a cancel button
QIcon AllPicture();     // the standard picture of a "to all" button
QIcon ProgramIcon();    // the picture of ui/installed/btrcheck-gui.svg, drawn for the window

}  // namespace ui
