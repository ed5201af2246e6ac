// libudt-peer: the reference end of the UDT transfers, on UDT4 (Debian's libudt). Command line and
// output as in udt_transfer.h; --tcp moves the same streams over a kernel TCP connection instead
// (the benchmark's TCP figure, measured with the same pattern work and the same threads).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <udt/udt.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/interop/udt_transfer.h"

namespace {

const char USAGE[] =
    "usage: libudt-peer [--limit SECONDS] [--one-way] [--tcp] serve PORT BYTES SEED\n"
    "       libudt-peer [--limit SECONDS] [--one-way] [--tcp] connect HOST PORT BYTES SEED\n";

std::string UdtError(const char* what) {
  return std::string(what) + ": " + UDT::getlasterror().getErrorMessage() + " (" +
         std::to_string(UDT::getlasterror_code()) + ")";
}

std::string SystemError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool MakeAddress(const char* host, int port, sockaddr_in* address) {
  std::memset(address, 0, sizeof *address);
  address->sin_family = AF_INET;
  address->sin_port = htons(uint16_t(port));
  return inet_pton(AF_INET, host, &address->sin_addr) == 1;
}

int UdtSend(void* context, const uint8_t* data, int size, std::string* error) {
  int sent = UDT::send(*static_cast<UDTSOCKET*>(context), reinterpret_cast<const char*>(data), size, 0);
  if (sent == UDT::ERROR) *error = UdtError("UDT::send");
  return sent == UDT::ERROR ? -1 : sent;
}

int UdtReceive(void* context, uint8_t* buffer, int size, std::string* error) {
  int got = UDT::recv(*static_cast<UDTSOCKET*>(context), reinterpret_cast<char*>(buffer), size, 0);
  if (got == UDT::ERROR) *error = UdtError("UDT::recv");
  return got == UDT::ERROR ? -1 : got;
}

// The connected socket.
UDTSOCKET UdtOpen(const TransferArgs* args) {
  sockaddr_in address;
  if (!MakeAddress(args->host, args->port, &address)) Transfer_Fail(std::string("not an IPv4 address: ") + args->host);
  UDTSOCKET socket = UDT::socket(AF_INET, SOCK_STREAM, 0);
  if (socket == UDT::INVALID_SOCK) Transfer_Fail(UdtError("UDT::socket"));
  if (!args->serve) {
    if (UDT::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == UDT::ERROR)
      Transfer_Fail(UdtError("UDT::connect"));
    return socket;
  }
  if (UDT::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == UDT::ERROR)
    Transfer_Fail(UdtError("UDT::bind"));
  if (UDT::listen(socket, 1) == UDT::ERROR) Transfer_Fail(UdtError("UDT::listen"));
  int length = sizeof address;
  if (UDT::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == UDT::ERROR)
    Transfer_Fail(UdtError("UDT::getsockname"));
  Transfer_SayListening(ntohs(address.sin_port));
  UDTSOCKET accepted = UDT::accept(socket, nullptr, nullptr);
  if (accepted == UDT::INVALID_SOCK) Transfer_Fail(UdtError("UDT::accept"));
  UDT::close(socket);
  return accepted;
}

void UdtRun(const TransferArgs* args) {
  if (UDT::startup() == UDT::ERROR) Transfer_Fail(UdtError("UDT::startup"));
  UDTSOCKET socket = UdtOpen(args);
  // UDT4 lingers up to 180 s for acknowledgements; under loss the last of them may never come once the
  // peer has closed. Both ends check that they received everything, so a short linger loses nothing.
  linger shortLinger{1, 10};
  if (UDT::setsockopt(socket, 0, UDT_LINGER, &shortLinger, sizeof shortLinger) == UDT::ERROR)
    Transfer_Fail(UdtError("UDT::setsockopt"));
  TransferStream stream{&socket, UdtSend, UdtReceive};
  Transfer_Run(&stream, args);
  if (UDT::close(socket) == UDT::ERROR) Transfer_Fail(UdtError("UDT::close"));
  UDT::cleanup();
}

int TcpSend(void* context, const uint8_t* data, int size, std::string* error) {
  ssize_t sent = ::send(*static_cast<int*>(context), data, size_t(size), MSG_NOSIGNAL);
  if (sent < 0) *error = SystemError("send");
  return int(sent);
}

int TcpReceive(void* context, uint8_t* buffer, int size, std::string* error) {
  ssize_t got = ::recv(*static_cast<int*>(context), buffer, size_t(size), 0);
  if (got < 0) *error = SystemError("recv");
  return int(got);
}

int TcpOpen(const TransferArgs* args) {
  sockaddr_in address;
  if (!MakeAddress(args->host, args->port, &address)) Transfer_Fail(std::string("not an IPv4 address: ") + args->host);
  int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  if (socket < 0) Transfer_Fail(SystemError("socket"));
  if (!args->serve) {
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      Transfer_Fail(SystemError("connect"));
    return socket;
  }
  int on = 1;
  setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Transfer_Fail(SystemError("bind"));
  if (::listen(socket, 1) != 0) Transfer_Fail(SystemError("listen"));
  socklen_t length = sizeof address;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) Transfer_Fail(SystemError("getsockname"));
  Transfer_SayListening(ntohs(address.sin_port));
  int accepted = ::accept(socket, nullptr, nullptr);
  if (accepted < 0) Transfer_Fail(SystemError("accept"));
  ::close(socket);
  return accepted;
}

void TcpRun(const TransferArgs* args) {
  int socket = TcpOpen(args);
  TransferStream stream{&socket, TcpSend, TcpReceive};
  Transfer_Run(&stream, args);
  ::close(socket);
}

}  // namespace

int main(int argc, char** argv) {
  TransferArgs args;
  bool tcp = false;
  if (!Transfer_ParseArgs(argc, argv, &args, "--tcp", &tcp)) {
    std::fputs(USAGE, stderr);
    return 2;
  }
  Transfer_StartLimit(args.limitSeconds);
  if (tcp)
    TcpRun(&args);
  else
    UdtRun(&args);
  Transfer_SayOk();
  return 0;
}
