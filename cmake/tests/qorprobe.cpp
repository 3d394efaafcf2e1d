// A two-function library for the loader tests and the export-table check.
#include "platform/export.h"

QOR_API int QOR_CALL Probe_Version(void) { return 7; }
QOR_API int QOR_CALL Probe_Add(int a, int b) { return a + b; }
