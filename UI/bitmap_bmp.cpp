// Windows BMP files decoded into the 24-bit layout. Every field, offset and run is checked against
// the buffer before use; pixels that runs would place outside the picture are skipped.
#include <cstring>

#include "UI/bitmap.h"
#include "UI/bitmap_state.h"
#include "corelib/debug.h"
#include "corelib/text.h"

static const char THIS_MODULE[] = "UI/bitmap";

namespace {

constexpr int FILE_HEADER_SIZE = 14;
constexpr int V4_INFO_SIZE = 108;
constexpr int V5_INFO_SIZE = 124;
constexpr uint32_t COMPRESSION_NONE = 0;
constexpr uint32_t COMPRESSION_RLE8 = 1;
constexpr uint32_t COMPRESSION_RLE4 = 2;

uint32_t Get16(const uint8_t* at) { return uint32_t(at[0]) | uint32_t(at[1]) << 8; }

uint32_t Get32(const uint8_t* at) { return Get16(at) | Get16(at + 2) << 16; }

void Put32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; i++) at[i] = uint8_t(value >> (8 * i));
}

struct BmpInfo {
  int width;
  int height;
  bool topDown;
  int depth;
  uint32_t compression;
  uint8_t palette[256][4];  // blue, green, red, spare; entries the file lacks stay black
};

// The pixels of a file as the decoders see them.
struct BmpData {
  const uint8_t* at;
  int64_t length;
};

int ReadInfo(const uint8_t* buffer, int64_t length, int64_t pixelOffset, BmpInfo* info) {
  int64_t infoSize = Get32(buffer + FILE_HEADER_SIZE);
  if (infoSize != BITMAP_INFO_SIZE && infoSize != V4_INFO_SIZE && infoSize != V5_INFO_SIZE) {
    Debug_Print("Unsupported bitmap header size (%d)\n", int(infoSize));
    return 0;
  }
  if (pixelOffset < FILE_HEADER_SIZE + infoSize || pixelOffset > length ||
      pixelOffset - FILE_HEADER_SIZE > BITMAP_HEADER_SIZE) {
    Debug_Print("Invalid bitmap pixel offset (%I64d)\n", pixelOffset);
    return 0;
  }
  const uint8_t* header = buffer + FILE_HEADER_SIZE;
  int64_t width = int32_t(Get32(header + 4));
  int64_t height = int32_t(Get32(header + 8));
  info->topDown = height < 0;
  if (height < 0) height = -height;
  info->depth = int(Get16(header + 14));
  info->compression = Get32(header + 16);
  if (width < 1 || height < 1 || width > BITMAP_MAX_SIDE || height > BITMAP_MAX_SIDE ||
      width * height > BITMAP_MAX_DECODED) {
    Debug_Print("Invalid bitmap size (%I64d x %I64d)\n", width, height);
    return 0;
  }
  info->width = int(width);
  info->height = int(height);
  bool plain = info->compression == COMPRESSION_NONE &&
               (info->depth == 24 || info->depth == 8 || info->depth == 4);
  bool rle = !info->topDown && ((info->compression == COMPRESSION_RLE8 && info->depth == 8) ||
                                (info->compression == COMPRESSION_RLE4 && info->depth == 4));
  if (!plain && !rle) {
    Debug_Print("Unsupported bitmap format (%d bits, compression %d%s)\n", info->depth,
                int(info->compression), info->topDown ? ", top-down" : "");
    return 0;
  }
  std::memset(info->palette, 0, sizeof info->palette);
  if (info->depth > 8) return 1;
  int64_t colours = Get32(header + 32);
  if (colours == 0 || colours > (int64_t(1) << info->depth)) colours = int64_t(1) << info->depth;
  int64_t room = (pixelOffset - FILE_HEADER_SIZE - infoSize) / 4;
  if (colours > room) colours = room;
  std::memcpy(info->palette, header + infoSize, size_t(colours) * 4);
  return 1;
}

void SetPixel(Bitmap* bitmap, const BmpInfo& info, int x, int row, int index) {
  uint8_t* pixel = bitmap->pixels + int64_t(row) * bitmap->rowSize + int64_t(x) * 3;
  std::memcpy(pixel, info.palette[index], 3);
}

// The n-th pixel of a byte of indices: 8 bits hold one, 4 bits two, the high half first.
int RunIndex(int depth, uint8_t value, int n) {
  if (depth == 8) return value;
  return n % 2 ? value & 15 : value >> 4;
}

int64_t SourceRowSize(const BmpInfo& info) { return ((int64_t(info.width) * info.depth + 31) / 32) * 4; }

// An uncompressed picture must lie whole in the data.
int CheckPlainLength(const BmpInfo& info, BmpData data) {
  int64_t needed = SourceRowSize(info) * info.height;
  if (needed <= data.length) return 1;
  Debug_Print("Bitmap pixels past the end (%I64d > %I64d)\n", needed, data.length);
  return 0;
}

void DecodePlain(Bitmap* bitmap, const BmpInfo& info, BmpData data) {
  int64_t sourceRow = SourceRowSize(info);
  for (int row = 0; row < info.height; row++) {
    // Rows in memory are bottom-up, as in a file with a positive height.
    const uint8_t* in = data.at + sourceRow * (info.topDown ? info.height - 1 - row : row);
    uint8_t* out = bitmap->pixels + int64_t(row) * bitmap->rowSize;
    if (info.depth == 24) {
      std::memcpy(out, in, size_t(info.width) * 3);
    } else if (info.depth == 8) {
      for (int x = 0; x < info.width; x++) SetPixel(bitmap, info, x, row, in[x]);
    } else {
      for (int x = 0; x < info.width; x++) SetPixel(bitmap, info, x, row, RunIndex(4, in[x / 2], x));
    }
  }
}

// Windows run-length rules: a count and an index make an encoded run; a zero count is followed by
// 0 (end of line), 1 (end of picture), 2 (a move right and up by the next two bytes) or a count of
// absolute pixels padded to 16 bits. The data may end anywhere.
void DecodeRle(Bitmap* bitmap, const BmpInfo& info, BmpData data) {
  int64_t at = 0;
  int64_t x = 0;
  int64_t row = 0;
  auto put = [&](int index) {
    if (x < info.width && row < info.height) SetPixel(bitmap, info, int(x), int(row), index);
    x++;
  };
  while (at + 2 <= data.length && row < info.height) {
    int count = data.at[at];
    int code = data.at[at + 1];
    at += 2;
    if (count > 0) {
      for (int n = 0; n < count; n++) put(RunIndex(info.depth, uint8_t(code), n));
    } else if (code == 0) {
      x = 0;
      row++;
    } else if (code == 1) {
      return;
    } else if (code == 2) {
      if (at + 2 > data.length) return;
      x += data.at[at];
      row += data.at[at + 1];
      at += 2;
    } else {
      int64_t bytes = info.depth == 8 ? code : (code + 1) / 2;
      for (int n = 0; n < code && at + n / (info.depth == 8 ? 1 : 2) < data.length; n++) {
        put(info.depth == 8 ? data.at[at + n] : RunIndex(4, data.at[at + n / 2], n));
      }
      at += bytes + (bytes & 1);
    }
  }
}

// The file's info header with the result's fields: 24 bits, no compression, its own size.
void DescribeResult(Bitmap* bitmap, const uint8_t* infoHeader) {
  std::memcpy(bitmap->header, infoHeader, BITMAP_INFO_SIZE);
  Put32(bitmap->header, BITMAP_INFO_SIZE);
  Put32(bitmap->header + 8, uint32_t(bitmap->height));
  bitmap->header[14] = 24;
  bitmap->header[15] = 0;
  Put32(bitmap->header + 16, COMPRESSION_NONE);
  Put32(bitmap->header + 20, uint32_t(bitmap->size));
  Put32(bitmap->header + 32, 0);
  Put32(bitmap->header + 36, 0);
}

}  // namespace

int Bitmap_LoadBmp(Bitmap* bitmap, const uint8_t* buffer, int64_t length) {
  CHECK_OBJECT(bitmap, Bitmap_Class);
  if (length > 0) CHECK_POINTER(buffer);
  Bitmap_Reset(bitmap);
  if (length < FILE_HEADER_SIZE + BITMAP_INFO_SIZE || buffer[0] != 'B' || buffer[1] != 'M') {
    Debug_Print("Invalid header for buffer\n");
    return 0;
  }
  BmpInfo info;
  int64_t pixelOffset = Get32(buffer + 10);
  if (!ReadInfo(buffer, length, pixelOffset, &info)) return 0;
  BmpData data = {buffer + pixelOffset, length - pixelOffset};
  bool plain = info.compression == COMPRESSION_NONE;
  if (plain && !CheckPlainLength(info, data)) return 0;
  if (!Bitmap_SetSize(bitmap, info.width, info.height)) return 0;
  if (plain)
    DecodePlain(bitmap, info, data);
  else
    DecodeRle(bitmap, info, data);
  DescribeResult(bitmap, buffer + FILE_HEADER_SIZE);
  Text_Copy(bitmap->name, "Buffer", sizeof bitmap->name);
  return 1;
}
