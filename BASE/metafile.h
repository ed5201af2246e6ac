// Bencode reader and writer: a tree of members; the SHA-1 of a parsed container's exact bytes on request.
#pragma once
#include <cstdint>

constexpr int MEMBER_STRING = 1;
constexpr int MEMBER_INTEGER = 2;
constexpr int MEMBER_DICTIONARY = 3;
constexpr int MEMBER_LIST = 4;

constexpr int METAFILE_MAX_DEPTH = 64;
constexpr int64_t METAFILE_MAX_FILE = 256 * 1024 * 1024;
// Members one parse may make (a torrent of 100,000 files needs about a million); more fails the parse.
constexpr int METAFILE_MAX_MEMBERS = 2000000;

struct MetaFile;
struct MetaMember;

int MetaFile_Create(MetaFile** meta);
int MetaFile_Destroy(MetaFile** meta);
int MetaFile_Clear(MetaFile* meta);
int MetaFile_SetName(MetaFile* meta, const char* name);
int MetaFile_GetName(MetaFile* meta, char* out, int size);
int MetaFile_SetStrict(MetaFile* meta, int strict);
int MetaFile_SetSeparator(MetaFile* meta, char separator);

int MetaFile_LoadFile(MetaFile* meta, const char* fileName);
int MetaFile_ParseBuffer(MetaFile* meta, const void* bytes, int64_t length);

int MetaFile_GetRoot(MetaFile* meta, MetaMember** root);
int MetaFile_GetType(MetaFile* meta, MetaMember* member, int* type);
int MetaFile_TypeOf(MetaFile* meta, MetaMember* member);  // the member's MEMBER_ type
int MetaFile_GetChild(MetaFile* meta, MetaMember* member, MetaMember** child);
int MetaFile_GetNext(MetaFile* meta, MetaMember* member, MetaMember** next);
int MetaFile_GetData(MetaFile* meta, MetaMember* member, const char** data, int* length);
// The value of an integer member; 0 for another type or a text that is not a whole number.
int MetaFile_GetInteger(MetaFile* meta, MetaMember* member, int64_t* value);
// SHA-1 of a parsed dictionary's or list's bytes as they stood in the input; zeros for other members.
int MetaFile_GetHash(MetaFile* meta, MetaMember* member, uint8_t* out, int size);
// 1 when a dictionary or list was closed by its own 'e' (not cut off by the end of input).
int MetaFile_IsComplete(MetaFile* meta, MetaMember* member);
int MetaFile_FindMember(MetaFile* meta, const char* name, int maxDepth, int skipFirst, MetaMember* start,
                        MetaMember** found);
// Walks a dictionary's key/value pairs; a last key without a value ends the walk.
int MetaFile_FirstPair(MetaFile* meta, MetaMember* dictionary, MetaMember** key, MetaMember** value);
int MetaFile_NextPair(MetaFile* meta, MetaMember** key, MetaMember** value);
// 1 when the member is a string equal to the name, ignoring ASCII case.
int MetaFile_IsNamed(MetaFile* meta, MetaMember* member, const char* name);
int MetaFile_GetPath(MetaFile* meta, MetaMember* list, char* out, int size);

int MetaFile_AddMember(MetaFile* meta, MetaMember* parent, MetaMember* previous, MetaMember** added);
int MetaFile_AddString(MetaFile* meta, MetaMember* parent, MetaMember* previous, MetaMember** added,
                       const char* text);
int MetaFile_AddBytes(MetaFile* meta, MetaMember* parent, MetaMember* previous, MetaMember** added,
                      const void* bytes, int length);
int MetaFile_AddInteger(MetaFile* meta, MetaMember* parent, MetaMember* previous, MetaMember** added,
                        int64_t value);
int MetaFile_AddDictionary(MetaFile* meta, MetaMember* parent, MetaMember* previous, MetaMember** added);
int MetaFile_SetType(MetaFile* meta, MetaMember* member, int type);

int MetaFile_Encode(MetaFile* meta, uint8_t* out, int64_t size, int64_t* length);
int MetaFile_List(MetaFile* meta);
