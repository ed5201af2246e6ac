// libFuzzer target: NAT-PMP answers. The input is a run of records: a byte choosing the request
// composed first (its value modulo 4: the external address, a UDP mapping, a TCP mapping, a TCP
// removal), a length byte, then that many bytes of answer. An answer taken must fit the request.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "BASE/natpmp.h"
#include "corelib/memory.h"
#include "corelib/socket.h"

namespace {

struct Request {
  int opcode, internalPort, suggested, lifetime;
};

constexpr Request kRequests[] = {
    {0, 0, 0, 0},
    {NATPMP_UDP, 6881, 6881, 3600},
    {NATPMP_TCP, 0xBEEF, 0, 7200},
    {NATPMP_TCP, 6881, 0, 0},
};

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "natpmp_fuzz: %s\n", what);
  std::abort();
}

void Check(NatPmp* natpmp, const Request& request, const uint8_t* answer, int length) {
  int before = NatPmp_GetResultCode(natpmp);
  if (!NatPmp_ReadAnswer(natpmp, answer, length)) {
    Require(NatPmp_GetResultCode(natpmp) == before, "an ignored answer changed the result code");
    return;
  }
  int full = request.opcode == 0 ? 12 : 16;
  Require(length >= 8 && length <= full, "answer of the wrong length taken");
  Require(answer[0] == 0 && answer[1] == 128 + request.opcode, "answer to another request taken");
  int result = answer[2] << 8 | answer[3];
  Require(NatPmp_GetResultCode(natpmp) == result, "result code not the answer's");
  Require(result != 0 || length == full, "a short success taken");
  if (request.opcode != 0 && length >= 10)
    Require((answer[8] << 8 | answer[9]) == request.internalPort, "answer for another internal port taken");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Memory_SetTracking(1);
  Memory_Init(MEMORY_MAXIMUM);
  Socket_Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int64_t bytesBefore = Memory_GetBytesInUse();
  NatPmp* natpmp = nullptr;
  NatPmp_Create(&natpmp);
  Require(NatPmp_GetResultCode(natpmp) == -1, "a result code before any answer");
  while (size >= 2) {
    const Request& request = kRequests[data[0] % 4];
    size_t length = data[1];
    data += 2;
    size -= 2;
    if (length > size) length = size;
    Require(NatPmp_SetRequest(natpmp, request.opcode, request.internalPort, request.suggested, request.lifetime) == 1,
            "a usable request refused");
    Check(natpmp, request, data, int(length));
    data += length;
    size -= length;
  }
  NatPmp_Destroy(&natpmp);
  Require(Memory_GetBytesInUse() == bytesBefore, "tracked memory leaked");
  return 0;
}
