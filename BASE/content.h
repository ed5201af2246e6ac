// One torrent as the engine knows it: its metainfo source, trackers, piece geometry and hashes.
#pragma once
#include <cstdint>

constexpr int SOURCE_FILE = 1;
constexpr int SOURCE_DIRECTORY = 2;
constexpr int SOURCE_URL = 3;

constexpr int CONTENT_TEXT_SIZE = 320;
constexpr int32_t CONTENT_MAX_PIECE_LENGTH = 128 * 1024 * 1024;
constexpr int32_t CONTENT_MIN_SLICE = 4096;
constexpr int32_t CONTENT_MAX_SLICE = 131072;

struct Content;
struct FileList;
struct MetaFile;
struct UrlList;

int Content_Create(Content** content);
int Content_Destroy(Content** content);
int Content_SetVerbose(Content* content, int verbose);
int Content_SetSource(Content* content, int type, const char* path);
int Content_GetSource(Content* content, int* type, char* path, int size);
int Content_SetSliceSize(Content* content, int32_t bytes);
int32_t Content_GetSliceSize(Content* content);
int Content_Load(Content* content);

int Content_GetInfoHash(Content* content, uint8_t* out, int size);
int Content_GetInfoHashDigest(Content* content, uint8_t* out, int size);
int Content_GetInfoHashText(Content* content, char* out, int size);
int32_t Content_GetPieceCount(Content* content);
int32_t Content_GetPieceLength(Content* content);
int Content_SetPieceLength(Content* content, int32_t length);
int32_t Content_GetPieceSize(Content* content, int32_t piece);
// The expected SHA-1 of a piece, 20 bytes.
const uint8_t* Content_GetPieceHash(Content* content, int32_t piece);
int Content_GetFileCount(Content* content);
int64_t Content_GetTotalSize(Content* content);
int Content_GetSourceName(Content* content, char* out, int size);
int Content_GetPrivate(Content* content);
int Content_GetClosed(Content* content);
int Content_GetFileName(Content* content, char* out, int size);
int Content_GetDirectoryName(Content* content, char* out, int size);
int Content_GetLastLog(Content* content, char* out, int size);

UrlList* Content_GetTrackerList(Content* content);
UrlList* Content_GetReliableList(Content* content);
MetaFile* Content_GetMetaFile(Content* content);
FileList* Content_GetFileList(Content* content);

int Content_Log(Content* content, const char* format, ...);
