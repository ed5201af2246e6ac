// Checks on path components that arrive from outside (metainfo names, URLs).
#pragma once

// 1 when the component can stand as one file or folder name inside a save folder: not empty,
// not "." or "..", no separator, no drive, no control character.
int Path_IsSafeComponent(const char* text, int length);
// 1 when the bytes are well-formed UTF-8: shortest forms only, no surrogates, at most U+10FFFF.
int Path_IsValidUtf8(const char* text, int length);
