// Before a transfer: the torrent command string becomes a member of the manager, its metainfo is
// loaded and the save location is settled, with the overwrite and free-space checks. After it: the
// auto-delete rules and the member's removal.
//
// Questions go to the settings' message hook (no hook answers No). The dialogs that let the user
// choose again (the save-file dialog, the folder browser) go to the settings' location hook; without
// one (headless) they cannot be shown and count as cancelled. Files are overwritten only after an
// explicit Yes.
#pragma once
#include <cstdint>

#include "CLIENT/torrent.h"

struct FileList;
struct Manager;
struct ManagerMember;

constexpr int TORRENT_ERROR_METAINFO = 1001;   // the metainfo could not be loaded
constexpr int TORRENT_ERROR_DUPLICATE = 1002;  // another member has the same info hash
constexpr int TORRENT_ERROR_CANCELLED = 1003;  // a dialog was cancelled or a warning not shown

// Stores the hook in the settings, adds the member, loads the metainfo and sets the content's
// folder and file name. 1 with the member; 0 with nothing added and the error code (0 when the
// failure has none) kept for Torrent_GetPrepareError.
int Torrent_Prepare(void* window, const char* command, Manager* manager, TorrentSettings* settings,
                    TorrentMessageHook hook, void* hookValue, ManagerMember** member);
int Torrent_GetPrepareError();

// The checks of a multi-file torrent's folder (absolute, ending with a separator): a file of the
// torrent that is there under its final name with a length other than its own is overwritten only
// after Yes; one under its partial name is ours and is resumed; the free space must hold what is
// missing. A folder refused goes to the folder browser, and the folder chosen there is checked in
// its turn (without a location hook, the first file kept becomes this thread's last error). 1 when
// a folder is accepted, left in folder, with the free space found (0 when it could not be found); 0
// with error 1003 otherwise.
int Torrent_CheckFolder(FileList* list, int64_t total, char* folder, int folderSize, void* window,
                        const TorrentSettings* settings, uint64_t* freeSpace);
// Bytes the caller may still write where the absolute path lies; 0 for a relative path.
int Torrent_GetFreeSpace(const char* path, uint64_t* bytes);
// 1 when the free space holds the bytes still missing (total − existing), or nothing is missing.
int Torrent_HasEnoughSpace(uint64_t freeSpace, int64_t total, int64_t existing);
// Removes the folder when it is empty; its content is never deleted. 1 when removed.
int Torrent_RemoveFolder(const char* path);
// Stops the member's base, applies the auto-delete rules, removes and releases the member. An
// erase removes the torrent's files (final and partial names) and then the folders below the
// content's folder, and the torrent's own folder, that are left empty; nothing else is deleted.
int Torrent_Finish(Manager* manager, ManagerMember** member, const TorrentSettings* settings);
