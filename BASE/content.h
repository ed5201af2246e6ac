// One torrent as the engine knows it: its metainfo source, trackers, piece geometry and hashes.
#pragma once
#include <cstdint>

constexpr int SOURCE_FILE = 1;
constexpr int SOURCE_DIRECTORY = 2;
constexpr int SOURCE_URL = 3;

constexpr int CONTENT_TEXT_SIZE = 320;
constexpr int CONTENT_AGENT_SIZE = 80;
constexpr int32_t CONTENT_MAX_PIECE_LENGTH = 128 * 1024 * 1024;
constexpr int32_t CONTENT_MIN_SLICE = 4096;
constexpr int32_t CONTENT_MAX_SLICE = 131072;

struct Bitfield;
struct Cache;
struct Content;
struct Event;
struct FileList;
struct Kickstart;
struct Storage;
struct MetaFile;
struct UrlList;

int Content_Create(Content** content);
int Content_Destroy(Content** content);
int Content_SetVerbose(Content* content, int verbose);
int Content_SetSource(Content* content, int type, const char* path);
int Content_GetSource(Content* content, int* type, char* path, int size);
// The User-Agent of a URL source's download (empty: the HTTP client's own); 0 when it does not fit.
int Content_SetUserAgent(Content* content, const char* agent);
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
// The metainfo stays parsed while the content is loaded: the piece hashes are read from it, so it
// is never cleared or parsed into from outside.
MetaFile* Content_GetMetaFile(Content* content);
FileList* Content_GetFileList(Content* content);

int Content_Log(Content* content, const char* format, ...);

// Where the data lives: the I/O path, the folder of a multi-file torrent or the single file's
// full name, and the event that stops a scan. The folder is made absolute and normal.
int Content_SetIo(Content* content, Cache* cache, Storage* storage);
int Content_SetDirectoryName(Content* content, const char* folder);
int Content_SetFileName(Content* content, const char* name);
int Content_SetStopEvent(Content* content, Event* stop);
// The resume accelerator asked before a scan (null: none); not owned.
int Content_SetKickstart(Content* content, Kickstart* kickstart);
Kickstart* Content_GetKickstart(Content* content);

Bitfield* Content_GetHave(Content* content);
Bitfield* Content_GetWanted(Content* content);
int64_t Content_GetBytesLeft(Content* content);
int Content_GetFailedCount(Content* content);
int32_t Content_GetScanPosition(Content* content);
int Content_RecomputeTotals(Content* content);

int Content_Read(Content* content, void* buffer, int32_t piece, int32_t offset, int32_t length);
int Content_Write(Content* content, const void* data, int32_t piece, int32_t offset, int32_t length);
int Content_ReadPiece(Content* content, void* buffer, int32_t piece);
// 1 when the piece's data matches its hash, 0 when it differs or cannot be read.
int Content_VerifyPiece(Content* content, int32_t piece);
// The same through the caller's buffer of a piece length: safe on a worker thread while the
// engine thread writes other pieces.
int Content_CheckPieceInto(Content* content, int32_t piece, uint8_t* buffer);
// Applies a check's verdict: a piece that matched becomes present (flushed, its files completed
// when whole); one that did not counts as failed with *failed = 1. 1 when the piece is present.
int Content_AcceptPiece(Content* content, int32_t piece, int matched, int* failed);
// 1 when the piece is (or already was) present; 0 with failed = 1 when it does not verify.
int Content_AuthenticatePiece(Content* content, int32_t piece, int* failed);
// Checks every wanted piece on disk, hashing on worker threads; results are applied and logged in
// piece order. A piece whose data the last look found missing or short is not read and counts as
// missing. 1 when it ran to the end, 0 when stopped.
int Content_ScanExisting(Content* content);
// Looks for the torrent's files and, when any is there with data, scans them (scan set) or
// recomputes the totals. With scan set, a resume record the accelerator accepts stands for the scan. Only reads: pieces in files that are missing or too short count as
// missing, and nothing is created, cut, extended or renamed.
int Content_CheckExisting(Content* content, int scan);
// For the download: gives every file its length (keeping data already there) and completed files
// their final names.
int Content_LayOutFiles(Content* content);
// Pieces touched by a failed write-back lose their have bit and count as missing again.
int Content_ApplyWriteFailures(Content* content);
