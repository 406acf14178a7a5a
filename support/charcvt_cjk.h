// The entry point of the East Asian converters (code pages 936, 949, 950, Shift-JIS and EUC-JP)
// that CharSetCvt::Create dispatches to. Declared here so the factory can be built before and apart
// from them; the converters and this function are defined in charcvt_cjk.cc.
#pragma once

#include "support/charcvt.h"

// The converter for a pair of UTF-8 (1) with one of "shiftjis" (4), "eucjp" (5), "cp949" (27),
// "cp936" (28) or "cp950" (29), in the direction given (from or to is 1); owned by the caller.
// Null for any other pair. CharSetCvt::Create calls it only for those ten pairs.
CharSetCvt* MakeCjkCvt(int from, int to);
