#include "platform/gui/gui.h"
#include "service/QorCard.h"

int main() {
  qor::gui::quitOnTerminationSignals();
  return qor::runQorCard();
}
