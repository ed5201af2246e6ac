// Windows icon files. Each image's directory entry, info header, palette, colour rows and mask rows
// are checked against the buffer before they are read; the pixels are kept top-down.
#include "UI/icon.h"

#include <cstring>

#include "corelib/debug.h"
#include "corelib/memory.h"

static const char THIS_MODULE[] = "UI/icon";
DEBUG_CLASS(Icon_Class, "UI/icon");
static const char IconImage_Tag[] = "IconImageStruct";

namespace {

// Sizes of the file's header (reserved, type, image count), of each directory entry, and of the
// info header that must start every non-PNG image.
constexpr int ICON_HEADER_SIZE = 6;
constexpr int ICON_ENTRY_SIZE = 16;
constexpr int ICON_INFO_SIZE = 40;
constexpr uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

}  // namespace

struct IconImage {
  const char* structTag = IconImage_Tag;
  int width = 0;
  int height = 0;
  int depth = 0;
  uint8_t palette[256][4] = {};  // blue, green, red, spare; entries the file lacks stay black
  uint8_t* pixels = nullptr;     // top-down: a palette index per pixel up to 8 bits, else 3 or 4 bytes
  int64_t pixelSize = 0;
  uint8_t* mask = nullptr;  // top-down, a byte per pixel: non-zero is transparent
  int64_t maskSize = 0;
  IconImage* next = nullptr;
};

struct Icon {
  const char* classHandle = Icon_Class;
  IconImage* first = nullptr;
};

#define CHECK_IMAGE(image)                                        \
  do {                                                            \
    CHECK_POINTER(image);                                         \
    Debug_SetLocation(THIS_MODULE, __LINE__);                     \
    Debug_CheckTag((image), (image)->structTag, IconImage_Tag);   \
  } while (0)

namespace {

// Little-endian reads: bytes 34 12 give 0x1234.
uint32_t Get16(const uint8_t* at) { return uint32_t(at[0]) | uint32_t(at[1]) << 8; }

uint32_t Get32(const uint8_t* at) { return Get16(at) | Get16(at + 2) << 16; }

void FreeImages(Icon* icon) {
  while (icon->first) {
    IconImage* image = icon->first;
    icon->first = image->next;
    if (image->pixels) MEMORY_FREE(image->pixels, image->pixelSize);
    if (image->mask) MEMORY_FREE(image->mask, image->maskSize);
    MEMORY_DELETE(image);
  }
}

// Rows are padded to a multiple of four bytes: width 16 at 4 bits gives (64 + 31) / 32 * 4 = 8
// bytes, width 20 at 24 bits gives 60, and a 16-wide mask row gives 4.
int64_t RowBytes(int64_t width, int depth) { return ((width * depth + 31) / 32) * 4; }

int BytesPerPixel(int depth) { return depth <= 8 ? 1 : depth / 8; }

// Palette entries after the info header: 2 for 1 bit, 16 for 4 bits, the entry's colour count for
// 8 bits (0 meaning 256), and none for 24 and 32 bits.
int PaletteCount(int depth, int entryColours) {
  if (depth == 1 || depth == 4) return 1 << depth;
  if (depth == 8) return entryColours ? entryColours : 256;
  return 0;
}

// Unpacks the colour and mask rows (bottom-up in the file) into top-down buffers.
void Unpack(IconImage* image, const uint8_t* colour, const uint8_t* mask) {
  int64_t colourRow = RowBytes(image->width, image->depth);
  int64_t maskRow = RowBytes(image->width, 1);
  int bytes = BytesPerPixel(image->depth);
  for (int y = 0; y < image->height; y++) {
    // File rows run bottom-up, so output row y reads file row height - 1 - y.
    const uint8_t* in = colour + colourRow * (image->height - 1 - y);
    const uint8_t* bits = mask + maskRow * (image->height - 1 - y);
    uint8_t* out = image->pixels + int64_t(y) * image->width * bytes;
    uint8_t* transparent = image->mask + int64_t(y) * image->width;
    for (int x = 0; x < image->width; x++) {
      if (image->depth > 8) {
        std::memcpy(out + int64_t(x) * bytes, in + int64_t(x) * bytes, size_t(bytes));
      } else {
        // Packed indices take the high bits first: at 4 bits, x = 3 starts at bit 12, so it reads
        // byte 1 shifted by 8 - 4 - 4 = 0, which is its low nibble.
        int64_t bit = int64_t(x) * image->depth;
        int shift = 8 - image->depth - int(bit % 8);
        out[x] = uint8_t((in[bit / 8] >> shift) & ((1 << image->depth) - 1));
      }
      // Mask bits are one per pixel, high bit first: x = 9 is bit 6 of byte 1.
      transparent[x] = (bits[x / 8] >> (7 - x % 8)) & 1;
    }
  }
}

// Reads one image's data at offset: info header, palette, colour rows, mask rows.
int ReadImage(IconImage* image, int entryColours, const uint8_t* buffer, int64_t length, int64_t offset) {
  // Comparing against length - offset, with offset already below length, keeps the sum from
  // overflowing.
  if (length - offset < ICON_INFO_SIZE) {
    Debug_Print("Icon member past boundary (%I64d > %I64d)\n", offset + ICON_INFO_SIZE, length);
    return 0;
  }
  const uint8_t* info = buffer + offset;
  if (Get32(info) != ICON_INFO_SIZE) {
    Debug_Print("File bitmap field appears corrupt [%d != %d]\n", int(Get32(info)), ICON_INFO_SIZE);
    return 0;
  }
  // The depth comes from the info header's bit count; width and height stay as the directory entry
  // gave them.
  image->depth = int(Get16(info + 14));
  if (image->depth != 1 && image->depth != 4 && image->depth != 8 && image->depth != 24 && image->depth != 32) {
    Debug_Print("Unsupported depth [%d]\n", image->depth);
    return 0;
  }
  // A zero width or height leaves the image without pixel or mask buffers and still counts as
  // read.
  if (image->width == 0 || image->height == 0) return 1;
  int colours = PaletteCount(image->depth, entryColours);
  int64_t colourBytes = RowBytes(image->width, image->depth) * image->height;
  // Everything the image reads is summed and checked before any copy: 16 x 16 at 4 bits needs 40 +
  // 16 * 4 + 8 * 16 + 4 * 16 = 296 bytes.
  int64_t needed = ICON_INFO_SIZE + int64_t(colours) * 4 + colourBytes + RowBytes(image->width, 1) * image->height;
  if (needed > length - offset) {
    Debug_Print("Icon member past boundary (%I64d > %I64d)\n", offset + needed, length);
    return 0;
  }
  const uint8_t* palette = info + ICON_INFO_SIZE;
  std::memcpy(image->palette, palette, size_t(colours) * 4);
  image->pixelSize = int64_t(image->width) * image->height * BytesPerPixel(image->depth);
  image->pixels = static_cast<uint8_t*>(MEMORY_ALLOC(image->pixelSize));
  image->maskSize = int64_t(image->width) * image->height;
  image->mask = static_cast<uint8_t*>(MEMORY_ALLOC(image->maskSize));
  const uint8_t* colour = palette + int64_t(colours) * 4;
  Unpack(image, colour, colour + colourBytes);
  return 1;
}

// Reads the entry and its image; a PNG image is left out (image stays null).
int ReadEntry(const uint8_t* buffer, int64_t length, const uint8_t* entry, IconImage** made) {
  *made = nullptr;
  // The offset is an unsigned 32-bit field at byte 12 of the entry, so it is never negative here.
  int64_t offset = Get32(entry + 12);
  if (offset >= length) {
    Debug_Print("Icon member past boundary (%I64d > %I64d)\n", offset, length);
    return 0;
  }
  if (length - offset >= int64_t(sizeof PNG_SIGNATURE) &&
      std::memcmp(buffer + offset, PNG_SIGNATURE, sizeof PNG_SIGNATURE) == 0) {
    Debug_Print("Icon member at %I64d is a PNG picture; skipped\n", offset);
    return 1;
  }
  IconImage* image = MEMORY_NEW(IconImage);
  image->width = entry[0];
  image->height = entry[1];
  *made = image;
  return ReadImage(image, entry[2], buffer, length, offset);
}

}  // namespace

int Icon_Create(Icon** icon) {
  CHECK_POINTER(icon);
  *icon = MEMORY_NEW(Icon);
  return 1;
}

int Icon_Destroy(Icon** icon) {
  CHECK_POINTER(icon);
  if (!*icon) return 1;
  CHECK_OBJECT(*icon, Icon_Class);
  FreeImages(*icon);
  MEMORY_DELETE(*icon);
  return 1;
}

int Icon_Load(Icon* icon, const uint8_t* buffer, int64_t length) {
  CHECK_OBJECT(icon, Icon_Class);
  if (length > 0) CHECK_POINTER(buffer);
  // Earlier images are freed first, so a failed load leaves the icon empty.
  FreeImages(icon);
  if (length < ICON_HEADER_SIZE || Get16(buffer + 2) != 1) {
    Debug_Print("File does not appear to be an icon file [%d != 1]\n", length < 4 ? -1 : int(Get16(buffer + 2)));
    return 0;
  }
  int64_t count = Get16(buffer + 4);
  // The count is at most 65535, so the directory size cannot overflow; the whole directory must
  // lie inside the buffer.
  if (ICON_HEADER_SIZE + count * ICON_ENTRY_SIZE > length) {
    Debug_Print("Icon directory past boundary (%I64d > %I64d)\n", ICON_HEADER_SIZE + count * ICON_ENTRY_SIZE, length);
    return 0;
  }
  IconImage** tail = &icon->first;
  for (int64_t i = 0; i < count; i++) {
    IconImage* image = nullptr;
    int read = ReadEntry(buffer, length, buffer + ICON_HEADER_SIZE + i * ICON_ENTRY_SIZE, &image);
    // A skipped PNG entry adds nothing; a failed image is linked first so that FreeImages releases
    // it with the rest.
    if (image) {
      *tail = image;
      tail = &image->next;
    }
    if (!read) {
      FreeImages(icon);
      return 0;
    }
  }
  return 1;
}

// Icon_First and then Icon_Next walk the images in directory order, and 0 marks the end.
int Icon_First(Icon* icon, IconImage** image) {
  CHECK_OBJECT(icon, Icon_Class);
  CHECK_POINTER(image);
  *image = icon->first;
  return *image != nullptr;
}

int Icon_Next(Icon* icon, IconImage* image, IconImage** next) {
  CHECK_OBJECT(icon, Icon_Class);
  CHECK_IMAGE(image);
  CHECK_POINTER(next);
  *next = image->next;
  return *next != nullptr;
}

int Icon_GetInfo(Icon* icon, IconImage* image, int* width, int* height, int* depth) {
  CHECK_OBJECT(icon, Icon_Class);
  CHECK_IMAGE(image);
  if (width) *width = image->width;
  if (height) *height = image->height;
  if (depth) *depth = image->depth;
  return 1;
}

int Icon_MakeArgb(Icon* icon, IconImage* image, uint32_t* pixels, int64_t count) {
  CHECK_OBJECT(icon, Icon_Class);
  CHECK_IMAGE(image);
  CHECK_POINTER(pixels);
  int64_t area = int64_t(image->width) * image->height;
  // The caller's buffer must hold width x height values; a smaller count writes nothing.
  if (count < area) return 0;
  int bytes = BytesPerPixel(image->depth);
  for (int64_t i = 0; i < area; i++) {
    // Indexed pixels look up the palette; 24- and 32-bit pixels read blue, green and red from
    // their own bytes and ignore any fourth byte.
    const uint8_t* colour = image->depth <= 8 ? image->palette[image->pixels[i]] : image->pixels + i * bytes;
    // Masked pixels become 0, fully transparent; the rest are opaque 0xAARRGGBB, so blue 0x10,
    // green 0x20 and red 0x30 give 0xFF302010.
    pixels[i] = image->mask[i] ? 0 : 0xFF000000u | uint32_t(colour[2]) << 16 | uint32_t(colour[1]) << 8 | colour[0];
  }
  return 1;
}
