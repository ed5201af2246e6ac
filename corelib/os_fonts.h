// Platform fonts: the files of the system's scalable faces that stand in for the common Windows
// families (Arial, Times New Roman, Courier New) with the same metrics.
#pragma once

constexpr int OS_FONT_SANS = 0;
constexpr int OS_FONT_SERIF = 1;
constexpr int OS_FONT_MONO = 2;

// The path of the system's face of that family in that weight and slant; 0 when the family is
// unknown or the path does not fit in out. The file may be missing: reading it tells.
int Os_GetFontFile(int family, int bold, int italic, char* out, int size);
