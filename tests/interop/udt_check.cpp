// udt-check: our end of the UDT transfers, on the UDT socket layer in blocking mode. Command line
// and output as in udt_transfer.h.
#include <string>

#include "UDT/udt.h"
#include "tests/interop/udt_transfer.h"

namespace {

const char USAGE[] =
    "usage: udt-check [--limit SECONDS] [--one-way] serve PORT BYTES SEED\n"
    "       udt-check [--limit SECONDS] [--one-way] connect HOST PORT BYTES SEED\n";

constexpr int WAIT_SLICE_MS = 1000;

std::string UdtError(UdtSocket* socket, const char* what) {
  int code = UdtSocket_GetError(socket);
  return std::string(what) + ": " + UdtSocket_ErrorText(code) + " (" + std::to_string(code) + ")";
}

// Until the socket is ready for the direction (a blocking call may still answer "would block").
bool WaitReady(UdtSocket* socket, bool forWrite, std::string* error) {
  UdtSet* set = nullptr;
  if (!UdtSet_Create(&set) || !UdtSet_Add(set, socket)) {
    *error = UdtError(socket, "UdtSet_Add");
    UdtSet_Destroy(&set);
    return false;
  }
  int count = 0;
  int waited = UdtSocket_Wait(forWrite ? nullptr : set, forWrite ? set : nullptr, nullptr, nullptr, WAIT_SLICE_MS, &count);
  if (!waited) *error = UdtError(socket, "UdtSocket_Wait");
  UdtSet_Destroy(&set);
  return waited;
}

int Send(void* context, const uint8_t* data, int size, std::string* error) {
  auto* socket = static_cast<UdtSocket*>(context);
  for (;;) {
    int count = 0;
    if (!UdtSocket_Write(socket, data, size, &count)) {
      *error = UdtError(socket, "UdtSocket_Write");
      return -1;
    }
    if (count > 0) return count;
    if (!WaitReady(socket, true, error)) return -1;
  }
}

int Receive(void* context, uint8_t* buffer, int size, std::string* error) {
  auto* socket = static_cast<UdtSocket*>(context);
  for (;;) {
    int count = 0;
    if (!UdtSocket_Read(socket, buffer, size, &count)) {
      if (UdtSocket_GetError(socket) == 0) return 0;  // the peer closed the stream
      *error = UdtError(socket, "UdtSocket_Read");
      return -1;
    }
    if (count > 0) return count;
    if (!WaitReady(socket, false, error)) return -1;
  }
}

UdtSocket* NewSocket() {
  UdtSocket* socket = nullptr;
  if (!UdtSocket_Create(&socket)) Transfer_Fail("UdtSocket_Create failed");
  if (!UdtSocket_Open(socket)) Transfer_Fail(UdtError(socket, "UdtSocket_Open"));
  if (!UdtSocket_SetBlocking(socket, 1)) Transfer_Fail(UdtError(socket, "UdtSocket_SetBlocking"));
  return socket;
}

// The connected socket.
UdtSocket* Open(const TransferArgs* args) {
  IpAddress address;
  if (!Address_Parse(args->host, &address)) Transfer_Fail(std::string("not an IPv4 address: ") + args->host);
  UdtSocket* socket = NewSocket();
  if (!args->serve) {
    if (!UdtSocket_Connect(socket, address, args->port)) Transfer_Fail(UdtError(socket, "UdtSocket_Connect"));
    return socket;
  }
  int port = 0;
  if (!UdtSocket_Bind(socket, address, args->port)) Transfer_Fail(UdtError(socket, "UdtSocket_Bind"));
  if (!UdtSocket_Listen(socket)) Transfer_Fail(UdtError(socket, "UdtSocket_Listen"));
  if (!UdtSocket_GetLocalAddress(socket, &address, &port)) Transfer_Fail(UdtError(socket, "UdtSocket_GetLocalAddress"));
  Transfer_SayListening(port);
  UdtSocket* accepted = nullptr;
  while (!accepted) {
    if (!UdtSocket_Accept(socket, &accepted)) Transfer_Fail(UdtError(socket, "UdtSocket_Accept"));
    if (!accepted) {
      std::string error;
      if (!WaitReady(socket, false, &error)) Transfer_Fail(error);
    }
  }
  UdtSocket_Close(socket);
  UdtSocket_Destroy(&socket);
  return accepted;
}

}  // namespace

int main(int argc, char** argv) {
  TransferArgs args;
  if (!Transfer_ParseArgs(argc, argv, &args, nullptr, nullptr)) {
    std::fputs(USAGE, stderr);
    return 2;
  }
  Transfer_StartLimit(args.limitSeconds);
  if (!Socket_Init() || !UdtLibrary_Init()) Transfer_Fail("the UDT library did not start");
  UdtSocket* socket = Open(&args);
  TransferStream stream{socket, Send, Receive};
  Transfer_Run(&stream, &args);
  // Returns at once; what is still unacknowledged is sent while the library shuts down.
  if (!UdtSocket_Close(socket)) Transfer_Fail(UdtError(socket, "UdtSocket_Close"));
  UdtSocket_Destroy(&socket);
  UdtLibrary_Term();
  Socket_Term();
  Transfer_SayOk();
  return 0;
}
