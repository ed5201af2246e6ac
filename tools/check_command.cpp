#include "tools/check_command.h"

#include <cstdio>

#include "BASE/bitfield.h"
#include "BASE/content.h"
#include "corelib/file.h"
#include "tools/data_check.h"

int CheckCommand_Run(Content* content, const char* folder) {
  char saveFolder[FILE_NAME_SIZE];
  Storage* storage = nullptr;
  Cache* cache = nullptr;
  if (!DataCheck_OpenIo(content, folder, saveFolder, sizeof saveFolder, &cache, &storage)) return 1;
  int result = 1;
  if (DataCheck_Run(content)) {
    std::printf("pieces_present: %d/%d\n", Bitfield_Count(Content_GetHave(content)), Content_GetPieceCount(content));
    std::printf("bytes_left: %lld\n", static_cast<long long>(Content_GetBytesLeft(content)));
    result = 0;
  }
  DataCheck_CloseIo(content, &cache, &storage);
  return result;
}
