// The outside identity-card library that Trevalin hands the serial port to for every identity-card
// operation. Only what Trevalin calls is declared here. Every call answers 0 on success.
#pragma once

#include "platform/export.h"

// Opens the reader's serial port COM<iPort> for the library's own use.
QOR_API int QOR_CALL Qor_OpenPort(int iPort);
QOR_API int QOR_CALL Qor_ClosePort(int iPort);

// 0: a card is in the field. pucManaInfo receives 4 bytes.
QOR_API int QOR_CALL Qor_StartFindIDCard(int iPort, unsigned char* pucManaInfo, int iIfOpen);
// Selects the card found; pucManaMsg receives 8 bytes.
QOR_API int QOR_CALL Qor_SelectIDCard(int iPort, unsigned char* pucManaMsg, int iIfOpen);
// Clears and fills the 531-byte identity-card record (layout in trevalin/IdCardRecord.h).
QOR_API int QOR_CALL Qor_ReadMsg(int iPort, int iIfOpen, unsigned char* pucRecord);
// The security module's identifier; the library decides its size (16 bytes).
QOR_API int QOR_CALL Qor_GetSAMID(int iPort, unsigned char* pucSAMID, int iIfOpen);
