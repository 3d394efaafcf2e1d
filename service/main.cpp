#include "platform/gui/gui.h"
#include "service/QorCard.h"
#include "service/winusb.h"

int main() {
  // The desktop when a display is there, else headless; first, as it makes this the GUI thread.
  qor::gui::startDesktop();
  qor::gui::quitOnTerminationSignals();
  // Before everything else, so it runs also in an instance that is about to be refused.
  qor::startUsbWatch();
  return qor::runQorCard();
}
