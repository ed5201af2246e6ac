// The files of one torrent's content: names, lengths and where each starts in the content.
#pragma once
#include <cstdint>

struct FileList;
struct FileMember;
struct MetaFile;

constexpr int FILELIST_NAME_SIZE = 320;

int FileList_Create(FileList** list);
int FileList_Destroy(FileList** list);
int FileList_Reset(FileList* list);
int FileList_SetPieceLength(FileList* list, int32_t pieceLength);
// Builds the members from a parsed metainfo; refuses unsafe names, bad lengths and clashing paths.
int FileList_Load(FileList* list, MetaFile* meta);
int FileList_Print(FileList* list);

int FileList_GetCount(FileList* list);
int64_t FileList_GetTotalSize(FileList* list);
int FileList_GetTorrentName(FileList* list, char* out, int size);
int FileList_GetActivePath(FileList* list, char* out, int size);
int FileList_First(FileList* list, FileMember** member);
int FileList_Next(FileList* list, FileMember** member);
// The member's path relative to the active path, components joined by '/'.
const char* FileList_GetMemberName(FileList* list, FileMember* member);
int64_t FileList_GetMemberLength(FileList* list, FileMember* member);
int64_t FileList_GetMemberStart(FileList* list, FileMember* member);
int FileList_GetMemberPieces(FileList* list, FileMember* member, int32_t* first, int32_t* last);
