// The capture of a fiscal memory report (LeituraMemFiscal modes 2 and 3).
#pragma once

// Right after the exchange of code 16: writes dll_Buffer[0] and then all the
// printer sends, up to the chunk that holds ETX or a pause of more than 5 s,
// into the file `nomearq`. 33 when done, 20 when the file cannot be created,
// 10 (ECFIF32_TIMEOUT) when the printer was still sending without ETX at the
// capture's bound (8 MiB received, or 3 hours): the file keeps what came.
int CapturaMemFiscal(const char* nomearq);
