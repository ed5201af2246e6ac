/*
 * Caches fonts by name, size and style behind one mutex, in fixed arrays of registered faces and
 * made entries whose counts only grow until the set is destroyed. FontSet_Get scans the entries
 * under the lock. On a miss it appends an entry and builds the font through MakeFont, which sets
 * size and style and then has LoadFace pick the face. LoadFace takes a face registered by
 * FontSet_AddFace under the same name, else the system file for the family that SystemFamily maps
 * the name to. FontSet_Create must run first, since every other call takes the set's mutex.
 */
#include "UI/fontset.h"

#include <cstring>

#include "UI/font.h"
#include "corelib/debug.h"
#include "corelib/memory.h"
#include "corelib/os_fonts.h"
#include "corelib/text.h"
#include "corelib/thread.h"

static const char THIS_MODULE[] = "UI/fontset";
DEBUG_CLASS(FontSet_Class, "UI/fontset");

namespace {

// A registered font file: data is a copy owned by the set, freed with size in FontSet_Destroy or
// when the same name is added again.
struct Face {
  char name[FONTSET_NAME_SIZE];
  uint8_t* data;
  int64_t size;
};

// A font made for one name, size and style; null when it could not be made.
struct Entry {
  char name[FONTSET_NAME_SIZE];
  int width;
  int height;
  int style;
  Font* font;
};

// The Windows family names that a system face of the same metrics stands in for.
struct Family {
  int family;
  // Slots after a family's last name stay null, which SystemFamily skips.
  const char* names[16];
};

const Family FAMILIES[] = {
    {OS_FONT_SANS,
     {"Arial", "Helvetica", "Tahoma", "Verdana", "MS Sans Serif", "Microsoft Sans Serif", "MS Shell Dlg",
      "MS Shell Dlg 2", "Segoe UI", "Trebuchet MS", "Calibri", "Lucida Sans Unicode", "Liberation Sans"}},
    {OS_FONT_SERIF, {"Times New Roman", "Times", "Georgia", "MS Serif", "Liberation Serif"}},
    {OS_FONT_MONO, {"Courier New", "Courier", "Lucida Console", "Consolas", "Liberation Mono"}},
};

}  // namespace

struct FontSet {
  const char* classHandle = FontSet_Class;
  Mutex* lock = nullptr;
  Face faces[FONTSET_MAX_FACES] = {};
  int faceCount = 0;
  Entry entries[FONTSET_MAX_FONTS] = {};
  int entryCount = 0;
};

namespace {

Face* FindFace(FontSet* set, const char* name) {
  for (int i = 0; i < set->faceCount; i++)
    if (Text_CompareNoCase(set->faces[i].name, name) == 0) return &set->faces[i];
  return nullptr;
}

// Maps a Windows family name to an OS font family, ignoring case: "segoe ui" gives OS_FONT_SANS
// and "Consolas" gives OS_FONT_MONO, while a name in no list, such as "Wingdings", is printed and
// falls back to sans.
int SystemFamily(const char* name) {
  for (const Family& family : FAMILIES)
    for (const char* known : family.names)
      if (known && Text_CompareNoCase(known, name) == 0) return family.family;
  Debug_Print("Unknown font [%s], drawn with the sans face\n", name);
  return OS_FONT_SANS;
}

// A registered face is loaded whatever the style, which leaves bold and italic to Font_SetStyle;
// otherwise the bold and italic bits choose among the system family's files, and the result is 0
// when the system has none.
int LoadFace(FontSet* set, Font* font, const char* name, int style) {
  if (Face* face = FindFace(set, name)) return Font_LoadBuffer(font, face->data, face->size);
  char path[FONTSET_NAME_SIZE];
  if (!Os_GetFontFile(SystemFamily(name), style & FONT_STYLE_BOLD, style & FONT_STYLE_ITALIC, path, sizeof path))
    return 0;
  return Font_LoadFile(font, path);
}

// Size and style are set before the face is loaded because loading applies the settings already
// made; the && chain stops at the first failure, and the half-made font is destroyed so the caller
// caches null.
Font* MakeFont(FontSet* set, const char* name, int width, int height, int style) {
  Font* font = nullptr;
  Font_Create(&font);
  if (Font_SetSize(font, width, height) && Font_SetStyle(font, style) && LoadFace(set, font, name, style)) return font;
  Debug_Print("Unable to create font [%s][%d x %d/%.8X]\n", name, width, height, uint32_t(style));
  Font_Destroy(&font);
  return nullptr;
}

// Holds the set's mutex for the enclosing scope, so every early return in FontSet_AddFace and
// FontSet_Get unlocks it.
struct SetLock {
  explicit SetLock(FontSet* set) : mutex(set->lock) { MUTEX_LOCK(mutex); }
  ~SetLock() { MUTEX_UNLOCK(mutex); }
  Mutex* mutex;
};

}  // namespace

int FontSet_Create(FontSet** set) {
  CHECK_POINTER(set);
  *set = MEMORY_NEW(FontSet);
  Mutex_Create(&(*set)->lock);
  return 1;
}

int FontSet_Destroy(FontSet** set) {
  CHECK_POINTER(set);
  if (!*set) return 1;
  CHECK_OBJECT(*set, FontSet_Class);
  for (int i = 0; i < (*set)->entryCount; i++) Font_Destroy(&(*set)->entries[i].font);
  for (int i = 0; i < (*set)->faceCount; i++) MEMORY_FREE((*set)->faces[i].data, (*set)->faces[i].size);
  Mutex_Destroy(&(*set)->lock);
  MEMORY_DELETE(*set);
  return 1;
}

int FontSet_AddFace(FontSet* set, const char* name, const uint8_t* data, int64_t length) {
  CHECK_OBJECT(set, FontSet_Class);
  CHECK_POINTER(name);
  CHECK_POINTER(data);
  // The file is parsed in a throwaway font before the lock is taken, so a bad file is refused
  // without touching the set.
  Font* probe = nullptr;
  Font_Create(&probe);
  int usable = Font_LoadBuffer(probe, data, length);
  Font_Destroy(&probe);
  if (!usable) {
    Debug_Print("Font member is not a font [%s]\n", name);
    return 0;
  }
  char key[FONTSET_NAME_SIZE];
  Text_Copy(key, name, sizeof key);
  SetLock lock(set);
  Face* face = FindFace(set, key);
  if (!face && set->faceCount == FONTSET_MAX_FACES) {
    Debug_Print("Too many font members [%s] (%d)\n", name, FONTSET_MAX_FACES);
    return 0;
  }
  // Replacing frees the old copy and keeps the slot, so re-adding a name never uses up another of
  // the FONTSET_MAX_FACES slots.
  if (face) {
    MEMORY_FREE(face->data, face->size);
  } else {
    face = &set->faces[set->faceCount++];
    Text_Copy(face->name, key, sizeof face->name);
  }
  face->data = static_cast<uint8_t*>(MEMORY_ALLOC(length));
  face->size = length;
  std::memcpy(face->data, data, size_t(length));
  return 1;
}

int FontSet_Get(FontSet* set, const char* name, int width, int height, int style, Font** font) {
  CHECK_OBJECT(set, FontSet_Class);
  CHECK_POINTER(name);
  CHECK_POINTER(font);
  char key[FONTSET_NAME_SIZE];  // a longer name is known by its first characters
  Text_Copy(key, name, sizeof key);
  SetLock lock(set);
  *font = nullptr;
  for (int i = 0; i < set->entryCount; i++) {
    Entry& entry = set->entries[i];
    if (entry.width == width && entry.height == height && entry.style == style &&
        Text_CompareNoCase(entry.name, key) == 0) {
      *font = entry.font;
      return *font != nullptr;
    }
  }
  // A miss when all FONTSET_MAX_FONTS entries are used makes and caches nothing, so each such
  // request prints again.
  if (set->entryCount == FONTSET_MAX_FONTS) {
    Debug_Print("Too many fonts for [%s] (%d)\n", key, FONTSET_MAX_FONTS);
    return 0;
  }
  Entry& entry = set->entries[set->entryCount++];
  Text_Copy(entry.name, key, sizeof entry.name);
  entry.width = width;
  entry.height = height;
  entry.style = style;
  entry.font = MakeFont(set, key, width, height, style);
  *font = entry.font;
  return *font != nullptr;
}
