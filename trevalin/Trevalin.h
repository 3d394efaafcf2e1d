// Trevalin: driver of the serial card reader for host programs. Byte arguments arrive as 32-bit
// words of which only the low byte counts; boolean results are 1 or 0. Calls must be serialised
// by the host. The host owns every buffer: TKV_ReadMefire needs 1,264 bytes for block 0xFF and 16
// otherwise, TKV_LookupCard 8 bytes.
#pragma once

#include "platform/export.h"

QOR_API unsigned char QOR_CALL TKV_Authenticate(int a, int b);
QOR_API int QOR_CALL TKV_Beep2(int n);
QOR_API unsigned char QOR_CALL TKV_Close(int unused);
QOR_API unsigned char QOR_CALL TKV_GT_Halt(void);
QOR_API unsigned char QOR_CALL TKV_GT_Reset(void);
QOR_API unsigned char QOR_CALL TKV_Init(int port, int baud);
QOR_API int QOR_CALL TKV_Led(int on);
QOR_API unsigned char QOR_CALL TKV_LoadKey(int a, int b, const unsigned char* key);
QOR_API unsigned char QOR_CALL TKV_LookupCard(int type, unsigned char* out, unsigned char* length);
QOR_API int QOR_CALL TKV_ReadMefire(int block, void* out);
QOR_API int QOR_CALL TKV_ReadSAMID(void* out);
QOR_API unsigned char QOR_CALL TKV_WriteMefire(int block, const unsigned char* data);
