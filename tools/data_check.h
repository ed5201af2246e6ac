// A torrent's data on disk as the command-line programs check it: placed under a save folder and
// checked with its progress on a terminal.
#pragma once

struct Cache;
struct Content;
struct Storage;

// The folder as the user spells it (not empty) made absolute into saveFolder; a storage rooted
// there with partial naming and a cache over it (default settings) given to the content, and the
// torrent's own folder (empty for a single file) placed under it. On failure nothing is left made.
int DataCheck_OpenIo(Content* content, const char* folder, char* saveFolder, int size, Cache** cache,
                     Storage** storage);
// Detaches the content from its I/O, then writes the cache back and closes the files.
void DataCheck_CloseIo(Content* content, Cache** cache, Storage** storage);
// Content_CheckExisting(content, 1) on a worker thread, its progress redrawn on a terminal. The
// reason of a failure becomes this thread's last error. 1 when the check ran to the end.
int DataCheck_Run(Content* content);
// "checked N/M pieces (P%) R MB/s", redrawn in place; started is Time_PreciseSeconds at the start.
void DataCheck_ShowProgress(Content* content, double started);
