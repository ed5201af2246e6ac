// Resume accelerator: a small XML record per torrent (its save folder, every file with its length
// and modification time, the pieces present and the info hash) that lets a later start take the
// pieces present without scanning the data. A record is used only when every fact in it still
// holds; anything missing, extra, unreadable or different rejects it as a whole.
#pragma once

struct Content;
struct Kickstart;

constexpr int KICKSTART_FOLDER_SIZE = 1024;

int Kickstart_Create(Kickstart** kickstart);  // switched off, no folder
int Kickstart_Destroy(Kickstart** kickstart);
// The folder of the records; a separator is added at the end when missing. 0 when too long.
int Kickstart_SetDirectory(Kickstart* kickstart, const char* path);
int Kickstart_SetOn(Kickstart* kickstart, int on);
int Kickstart_IsOn(Kickstart* kickstart);
// The record's file: the folder, then the info hash in 40 upper-case hexadecimal digits, ".kick".
int Kickstart_GetPath(Kickstart* kickstart, Content* content, char* out, int size);
// Writes the content's record (the content's files are looked at on disk as they are now, so the
// caller writes its cached data back first). The file is replaced in one step.
int Kickstart_SaveBase(Kickstart* kickstart, Content* content);
// Reads and checks the content's record; when it is accepted, its bit field becomes the content's
// pieces present and the totals are recounted (1). 0 leaves the content unchanged. The content's
// files must have been looked for (their active path set).
int Kickstart_LoadBase(Kickstart* kickstart, Content* content);
// The same check and use of a record given as text.
int Kickstart_ApplyText(Kickstart* kickstart, Content* content, const char* text);
