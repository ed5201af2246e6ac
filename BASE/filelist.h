// The files of one torrent's content: names, lengths and where each starts in the content.
// Members are held in content order with their names sized to their content; a byte range finds
// its members by binary search.
#pragma once
#include <cstdint>

struct Bitfield;
struct Cache;
struct Event;
struct FileList;
struct FileMember;
struct MetaFile;
struct Storage;

int FileList_Create(FileList** list);
int FileList_Destroy(FileList** list);
int FileList_Reset(FileList* list);
int FileList_SetPieceLength(FileList* list, int32_t pieceLength);
// The cache and storage that do the I/O (the cache passes straight through when disabled);
// files open through the previous ones are closed first. Null detaches.
int FileList_SetIo(FileList* list, Cache* cache, Storage* storage);
// Builds the members from a parsed metainfo; refuses unsafe names, bad lengths and clashing paths.
// A well-formed, safe "name.utf-8" or "path.utf-8" is taken before "name" or "path".
int FileList_Load(FileList* list, MetaFile* meta);
int FileList_Print(FileList* list);

int FileList_GetCount(FileList* list);
int64_t FileList_GetTotalSize(FileList* list);
int FileList_GetTorrentName(FileList* list, char* out, int size);
int FileList_GetActivePath(FileList* list, char* out, int size);
// The folder under which every member lies; made absolute and normal, ending with '/'. Fails when
// the storage refuses a member's working name.
int FileList_SetActivePath(FileList* list, const char* path);
// Sets each member's file to its length (sparse), keeping data already there; counts the files
// that were already there with data. Stops between files when the stop event is set. This lays the
// download out; a check of existing data never calls it.
int FileList_CreateFiles(FileList* list, Event* stop, int* existing);
// Looks up each member's file (final name, else working name) and records how much of it is on disk,
// changing nothing; counts the files there with data. Fails on a file that cannot be looked at
// (see Storage_Locate) and stops between files when the stop event is set.
int FileList_FindExisting(FileList* list, Event* stop, int* existing);
// The member's file as it is on disk now (final name, else working name): found 0 when neither is
// there. 0 (reported) for a pad member or a name that cannot be looked at.
int FileList_StatMember(FileList* list, FileMember* member, int* found, int64_t* size, int64_t* modified);
// 1 when the last completed search found every byte of the content range on disk (0 before any).
int FileList_HasData(FileList* list, int64_t offset, int64_t length);
// Content byte ranges, split across members.
int FileList_Read(FileList* list, void* buffer, int64_t offset, int64_t length);
int FileList_Write(FileList* list, const void* buffer, int64_t offset, int64_t length);
// A range within one member; fails when it passes the member's end.
int FileList_ReadMember(FileList* list, FileMember* member, void* buffer, int64_t offset, int64_t length);
// Deletes the members' files (under their names on disk) and the folders made for them, deepest
// first; only empty folders go. The torrent's own folder goes too while it has not been moved.
int FileList_Erase(FileList* list);
// Gives every selected member whose pieces are all in have its final name; with onlyPiece set,
// only the members holding that piece are examined. A member whose data or rename failed stays
// incomplete and is tried again at the next call.
int FileList_MarkCompleted(FileList* list, Bitfield* have, int onlyPiece, int32_t piece);
// Writes a verified piece's cached data out.
int FileList_FlushPiece(FileList* list, int32_t piece);
// Flushes and closes every member (state 0: unlocked, e.g. once the download is complete).
int FileList_SetLocked(FileList* list, int state);
// Blocks whose write-back failed, all members.
int FileList_GetWriteFailures(FileList* list);
// Takes one content byte range whose write-back failed; 0 when none is left.
int FileList_TakeFailedRange(FileList* list, int64_t* offset, int64_t* length);
int FileList_First(FileList* list, FileMember** member);
int FileList_Next(FileList* list, FileMember** member);
// 1 when the metainfo lists its files under the torrent's folder ("files"), 0 for a single file.
int FileList_IsMultiFile(FileList* list);
// The member holding the content byte at offset (empty members hold none); 0 past the end.
int FileList_FindMember(FileList* list, int64_t offset, FileMember** member);
// The member's path relative to the active path, components joined by '/'; valid until the
// list is loaded, reset or a member is renamed.
const char* FileList_GetMemberName(FileList* list, FileMember* member);
int64_t FileList_GetMemberLength(FileList* list, FileMember* member);
int64_t FileList_GetMemberStart(FileList* list, FileMember* member);
int FileList_GetMemberPieces(FileList* list, FileMember* member, int32_t* first, int32_t* last);
// 1 for a pad file (BEP 47 attribute 'p'): never created, read or written on disk, its bytes
// count as zeros, and it is not selected.
int FileList_IsMemberPad(FileList* list, FileMember* member);
int FileList_IsMemberCompleted(FileList* list, FileMember* member);
// A file that is not complete is on disk under its working name: its name with the partial
// extension, or, when the torrent itself holds a file or folder of that name, with "-1", "-2"...
// after it, the first that the torrent does not hold; so no working name is a name of the torrent
// or another member's working name. Relative to the active path; the name itself for an empty
// extension. The storage is told the numbered ones once the active path is set.
int FileList_GetWorkingName(FileList* list, FileMember* member, const char* extension, char* out, int size);
// Renames a member (a single file saved under another name); fails for an unsafe name.
int FileList_SetMemberName(FileList* list, FileMember* member, const char* name);
