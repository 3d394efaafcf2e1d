/* An outside host program in C: only the public headers, the import libraries, a few calls of each
   library. On 32-bit Windows it links only when the import libraries carry the headers' __stdcall
   names, and it runs right only when each callee takes its own arguments off the stack. */
#include <stdio.h>
#include <string.h>

#include "orminth/Orminth.h"
#include "trevalin/Trevalin.h"
#include "velatrix/Velatrix.h"

static int failures = 0;
static unsigned char image[92160]; /* 256 x 360, blank */

static void check(int ok, const char* what) {
  printf("%s: %s\n", ok ? "ok" : "FAIL", what);
  if (!ok) ++failures;
}

int main(void) {
  unsigned char version[4] = {0};
  unsigned char a[512], b[512];
  float similarity = -1.0f;
  char16_t info[256];
  unsigned char found[8];
  unsigned char length = 0xEE;

  check(FP_GetVersion(version) == 1 && version[0] != 0, "FP_GetVersion");
  check(FP_Begin() == 1, "FP_Begin");
  check(FP_GenFeatureFromEmpty2(11, a) == 1 && a[0] == 0x43 && a[1] == 0x01 && a[5] == 11, "FP_GenFeatureFromEmpty2");
  check(FP_GenFeatureFromEmpty1(0x2E, 12, b) == 1 && b[5] == 12, "FP_GenFeatureFromEmpty1");
  check(FP_FeatureMatch(a, b, &similarity) == 1 && similarity == 0.0f, "FP_FeatureMatch of empty templates");
  memset(image, 244, sizeof image);
  check(FP_FeatureExtract(0x2E, 1, image, a) == 1 && a[0] == 0x43 && a[5] == 1, "FP_FeatureExtract of a blank image");
  check(FP_End() == 1, "FP_End");

  check(LIVESCAN_GetVersion() == 200, "LIVESCAN_GetVersion");
  check(LIVESCAN_IsSupportSetup() == -5, "LIVESCAN_IsSupportSetup before LIVESCAN_Init");
  check(LIVESCAN_BeginCapture(0) == -5, "LIVESCAN_BeginCapture before LIVESCAN_Init");
  check(LIVESCAN_GetErrorInfo(12345, info) == -6 && info[0] != 0, "LIVESCAN_GetErrorInfo of an unknown code");
  check(LIVESCAN_SetCaptWindow(0, 0, 0, 256, 360) == -5, "LIVESCAN_SetCaptWindow before LIVESCAN_Init");

  /* No reader behind COM2 (also not under Wine). */
  check(TKV_Close(0) == 1, "TKV_Close");
  check(TKV_Init(2, 115200) == 0, "TKV_Init without a reader");
  memset(found, 0xEE, sizeof found);
  check(TKV_LookupCard(5, found, &length) == 0 && found[0] == 0xEE && length == 0xEE, "TKV_LookupCard of no kind");
  check(TKV_Beep2(1) == 0, "TKV_Beep2 without a reader");

  return failures == 0 ? 0 : 1;
}
