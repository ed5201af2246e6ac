// Checks on path components that arrive from outside (metainfo names, URLs).
#pragma once

// 1 when the component can stand as one file or folder name inside a save folder: not empty,
// not "." or "..", no separator, no drive, no control character.
int Path_IsSafeComponent(const char* text, int length);
