#include "platform/fs/fs.h"
#include "platform/gui/gui.h"
#include "service/QorCard.h"
#include "service/winusb.h"

int main() {
  // The data folder holds card holders' names, numbers and photos, also in the files that the
  // outside libraries and the face program write there: nothing this process creates is for
  // other users.
  qor::fs::keepNewFilesPrivate();
  // The desktop when a display is there, else headless; first, as it makes this the GUI thread.
  qor::gui::startDesktop();
  qor::gui::quitOnTerminationSignals();
  // Before everything else, so it runs also in an instance that is about to be refused.
  qor::startUsbWatch();
  return qor::runQorCard();
}
