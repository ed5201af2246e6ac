// POSIX sockets behind os_socket.h: poll for readiness, non-blocking connect reported as
// would-block, MSG_NOSIGNAL, close-on-exec, errno mapped to the Winsock numbering.
#include "corelib/os_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/if_packet.h>
#endif

#include <cstring>
#include <string>
#include <vector>

namespace {

// Translates a POSIX errno into the Winsock number the header promises, so callers and logs see
// the same codes on every platform; several errno values share one code, such as EPIPE and
// ECONNRESET both becoming 10054.
int MapErrno(int code) {
  switch (code) {
    case 0: return 0;
    case EACCES:
    case EPERM: return 10013;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case EAFNOSUPPORT: return 10047;
    case EALREADY: return 10037;
    case EBADF: return 10009;
    case ECANCELED: return 10103;
    case ECONNABORTED: return 10053;
    case ECONNREFUSED: return 10061;
    case ECONNRESET:
    case EPIPE: return 10054;
    case EDESTADDRREQ: return 10039;
    case EDQUOT: return 10069;
    case EFAULT: return 10014;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    case EINPROGRESS: return 10036;
    case EINTR: return 10004;
    case EINVAL: return 10022;
    case EISCONN: return 10056;
    case ELOOP: return 10062;
    case EMFILE:
    case ENFILE: return 10024;
    case EMSGSIZE: return 10040;
    case ENAMETOOLONG: return 10063;
    case ENETDOWN: return 10050;
    case ENETRESET: return 10052;
    case ENETUNREACH: return 10051;
    case ENOBUFS:
    case ENOMEM: return 10055;
    case ENOPROTOOPT: return 10042;
    case ENOTCONN: return 10057;
    case ENOTEMPTY: return 10066;
    case ENOTSOCK: return 10038;
#if EOPNOTSUPP != ENOTSUP
    // Included only where it differs from EOPNOTSUPP, since equal values would make a duplicate
    // case label.
    case ENOTSUP:
#endif
    case EOPNOTSUPP: return 10045;
    case EPFNOSUPPORT: return 10046;
    case EPROTONOSUPPORT: return 10043;
    case EPROTOTYPE: return 10041;
    case EREMOTE: return 10071;
    case ESHUTDOWN: return 10058;
    case ESOCKTNOSUPPORT: return 10044;
    case ESTALE: return 10070;
    case ETIMEDOUT: return 10060;
    case ETOOMANYREFS: return 10059;
    case EUSERS: return 10068;
#if EWOULDBLOCK != EAGAIN
    // Included only where it differs from EAGAIN, since equal values would make a duplicate case
    // label.
    case EWOULDBLOCK:
#endif
    case EAGAIN: return 10035;
    default: return code;  // not in the table: reported as "Unknown (%d)"
  }
}

// Reads errno, so it must be called straight after the failing system call, before anything else
// can change errno.
int Fail(int* error) {
  *error = MapErrno(errno);
  // A failure must never report 0, which means success; an unset errno becomes 10022 (invalid
  // argument).
  if (*error == 0) *error = 10022;
  return 0;
}

int Succeed(int* error) {
  *error = 0;
  return 1;
}

// Narrows the pointer-sized handle to the int descriptor that the POSIX calls take.
int Fd(OsSocket handle) { return int(handle); }

// Runs a system call again while a signal interrupts it.
template <typename Call>
auto Uninterrupted(Call call) {
  // Takes the call's own result type (int for accept4, ssize_t for send or read), so the negative
  // check and the returned count keep their width.
  decltype(call()) result;
  do {
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

// The end of a send or receive: the byte count, or count 0 and the mapped error.
int Transferred(ssize_t n, int* count, int* error) {
  *count = n < 0 ? 0 : int(n);
  // A negative result leaves *count at 0 and maps errno; otherwise *error is cleared.
  return n < 0 ? Fail(error) : Succeed(error);
}

// The port is cut to 16 bits before conversion to network order, so 65536 becomes port 0.
sockaddr_in MakeAddress(const uint8_t address[4], int port) {
  sockaddr_in in = {};
  in.sin_family = AF_INET;
  in.sin_port = htons(uint16_t(port));
  // s_addr is kept in network order, so copying the four bytes as given keeps the first octet
  // first: {192,168,1,10} is 192.168.1.10.
  std::memcpy(&in.sin_addr.s_addr, address, 4);
  return in;
}

void ReadAddress(const sockaddr_in& in, uint8_t address[4], int* port) {
  std::memcpy(address, &in.sin_addr.s_addr, 4);
  // The port pointer may be null when only the address is wanted.
  if (port) *port = ntohs(in.sin_port);
}

// Maps the header's option numbers to a socket level and name; 0 for an unknown option, which the
// callers report as 10042.
int OptionLevelName(int option, int* level, int* name) {
  switch (option) {
    case OS_OPTION_REUSEADDR: *level = SOL_SOCKET; *name = SO_REUSEADDR; return 1;
    case OS_OPTION_NODELAY: *level = IPPROTO_TCP; *name = TCP_NODELAY; return 1;
    case OS_OPTION_SNDBUF: *level = SOL_SOCKET; *name = SO_SNDBUF; return 1;
    case OS_OPTION_RCVBUF: *level = SOL_SOCKET; *name = SO_RCVBUF; return 1;
    case OS_OPTION_BROADCAST: *level = SOL_SOCKET; *name = SO_BROADCAST; return 1;
    default: return 0;
  }
}

}  // namespace

// POSIX needs no process-wide socket setup, so both calls only clear *error.
int Os_SocketStartup(int* error) { return Succeed(error); }
int Os_SocketCleanup(int* error) { return Succeed(error); }

int Os_SocketOpen(int type, int protocol, OsSocket* handle, int* error) {
  // Any type other than stream or datagram opens a raw socket.
  int systemType = type == OS_SOCKET_STREAM ? SOCK_STREAM
                   : type == OS_SOCKET_DGRAM ? SOCK_DGRAM
                                             : SOCK_RAW;
  // SOCK_CLOEXEC is set at creation, so no exec in another thread can inherit the descriptor
  // between socket and a later fcntl.
  int fd = ::socket(AF_INET, systemType | SOCK_CLOEXEC, protocol);
  if (fd < 0) return Fail(error);
  *handle = fd;
  return Succeed(error);
}

int Os_SocketClose(OsSocket handle, int* error) {
  // An interrupted close is not retried and counts as success; on Linux the descriptor is released
  // anyway, and a retry could close one reused by another thread.
  if (::close(Fd(handle)) != 0 && errno != EINTR) return Fail(error);
  return Succeed(error);
}

int Os_SocketShutdown(OsSocket handle, int* error) {
  if (::shutdown(Fd(handle), SHUT_RDWR) != 0) return Fail(error);
  return Succeed(error);
}

int Os_SocketSetNonBlocking(OsSocket handle, int on, int* error) {
  int flags = ::fcntl(Fd(handle), F_GETFL, 0);
  if (flags < 0) return Fail(error);
  int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  // The flags are written back only when O_NONBLOCK actually changes, saving a system call.
  if (wanted != flags && ::fcntl(Fd(handle), F_SETFL, wanted) != 0) return Fail(error);
  return Succeed(error);
}

int Os_SocketSetOption(OsSocket handle, int option, int value, int* error) {
  int level = 0, name = 0;
  // An option outside the table fails with 10042 (bad protocol option) without a system call.
  if (!OptionLevelName(option, &level, &name)) {
    *error = 10042;
    return 0;
  }
  if (::setsockopt(Fd(handle), level, name, &value, sizeof value) != 0) return Fail(error);
  return Succeed(error);
}

int Os_SocketGetOption(OsSocket handle, int option, int* value, int* error) {
  int level = 0, name = 0;
  if (!OptionLevelName(option, &level, &name)) {
    *error = 10042;
    return 0;
  }
  int result = 0;
  socklen_t length = sizeof result;
  // length starts at sizeof(int); every option in the table reads back as an int.
  if (::getsockopt(Fd(handle), level, name, &result, &length) != 0) return Fail(error);
  // Linux doubles the buffer sizes it is given (bookkeeping overhead) and reports the double.
  if (option == OS_OPTION_SNDBUF || option == OS_OPTION_RCVBUF) result /= 2;
  *value = result;
  return Succeed(error);
}

int Os_SocketSetLinger(OsSocket handle, int on, int seconds, int* error) {
  linger value = {};
  // Any nonzero on is normalized to 1.
  value.l_onoff = on ? 1 : 0;
  value.l_linger = seconds;
  if (::setsockopt(Fd(handle), SOL_SOCKET, SO_LINGER, &value, sizeof value) != 0)
    return Fail(error);
  return Succeed(error);
}

int Os_SocketSetMulticastInterface(OsSocket handle, const uint8_t address[4], int* error) {
  in_addr value = {};
  // The interface is chosen by its IPv4 address, copied first octet first.
  std::memcpy(&value.s_addr, address, 4);
  if (::setsockopt(Fd(handle), IPPROTO_IP, IP_MULTICAST_IF, &value, sizeof value) != 0)
    return Fail(error);
  return Succeed(error);
}

int Os_SocketJoinGroup(OsSocket handle, const uint8_t group[4], const uint8_t interfaceAddress[4],
                       int* error) {
  ip_mreq request = {};
  std::memcpy(&request.imr_multiaddr.s_addr, group, 4);
  // An all-zero interface address lets the system choose the interface.
  std::memcpy(&request.imr_interface.s_addr, interfaceAddress, 4);
  if (::setsockopt(Fd(handle), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0)
    return Fail(error);
  return Succeed(error);
}

int Os_SocketBind(OsSocket handle, const uint8_t address[4], int port, int* error) {
  sockaddr_in in = MakeAddress(address, port);
  if (::bind(Fd(handle), reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) return Fail(error);
  return Succeed(error);
}

int Os_SocketListen(OsSocket handle, int backlog, int* error) {
  if (::listen(Fd(handle), backlog) != 0) return Fail(error);
  return Succeed(error);
}

int Os_SocketAccept(OsSocket handle, OsSocket* accepted, uint8_t address[4], int* port,
                    int* error) {
  sockaddr_in in = {};
  socklen_t length = sizeof in;
  // accept4 gives the new socket close-on-exec without a second call; it is blocking even when the
  // listener is not, and a non-blocking listener with nothing pending fails with EAGAIN, mapped to
  // 10035.
  int fd = Uninterrupted(
      [&] { return ::accept4(Fd(handle), reinterpret_cast<sockaddr*>(&in), &length, SOCK_CLOEXEC); });
  if (fd < 0) return Fail(error);
  *accepted = fd;
  ReadAddress(in, address, port);
  return Succeed(error);
}

int Os_SocketConnect(OsSocket handle, const uint8_t address[4], int port, int* error) {
  sockaddr_in in = MakeAddress(address, port);
  if (::connect(Fd(handle), reinterpret_cast<sockaddr*>(&in), sizeof in) == 0)
    return Succeed(error);
  // Both cases mean the connection goes on asynchronously: the caller waits for writability and
  // then reads Os_SocketPendingError. EINTR is included because an interrupted connect keeps
  // connecting and may not be restarted.
  if (errno == EINPROGRESS || errno == EINTR) {
    *error = 10035;  // as Winsock reports a connect under way
    return 0;
  }
  return Fail(error);
}

int Os_SocketPendingError(OsSocket handle, int* pending, int* error) {
  int value = 0;
  socklen_t length = sizeof value;
  if (::getsockopt(Fd(handle), SOL_SOCKET, SO_ERROR, &value, &length) != 0) return Fail(error);
  *pending = MapErrno(value);
  return Succeed(error);
}

int Os_SocketSend(OsSocket handle, const void* data, int size, int* sent, int* error) {
  // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error (reported as 10054) instead of
  // a SIGPIPE.
  return Transferred(Uninterrupted([&] { return ::send(Fd(handle), data, size_t(size), MSG_NOSIGNAL); }),
                     sent, error);
}

int Os_SocketReceive(OsSocket handle, void* buffer, int size, int* received, int* error) {
  // A return of 0 succeeds with *received 0, which the header treats as the peer closing the
  // stream.
  return Transferred(Uninterrupted([&] { return ::recv(Fd(handle), buffer, size_t(size), 0); }), received,
                     error);
}

int Os_SocketSendTo(OsSocket handle, const uint8_t address[4], int port, const void* data,
                    int size, int* sent, int* error) {
  sockaddr_in in = MakeAddress(address, port);
  ssize_t n = Uninterrupted([&] {
    // MSG_NOSIGNAL again, so a datagram send never raises SIGPIPE.
    return ::sendto(Fd(handle), data, size_t(size), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&in), sizeof in);
  });
  return Transferred(n, sent, error);
}

int Os_SocketReceiveFrom(OsSocket handle, void* buffer, int size, int* received,
                         uint8_t address[4], int* port, int* error) {
  sockaddr_in in = {};
  socklen_t length = sizeof in;
  ssize_t n = Uninterrupted([&] {
    // recvfrom may shrink length, so it is reset before every retry.
    length = sizeof in;
    return ::recvfrom(Fd(handle), buffer, size_t(size), 0, reinterpret_cast<sockaddr*>(&in), &length);
  });
  if (!Transferred(n, received, error)) return 0;
  // A sender that is not IPv4, or a reply with no address, leaves the address and port zeroed
  // instead of holding stale bytes.
  if (in.sin_family == AF_INET) {
    ReadAddress(in, address, port);
  } else {
    std::memset(address, 0, 4);
    *port = 0;
  }
  return 1;
}

int Os_SocketGetLocalName(OsSocket handle, uint8_t address[4], int* port, int* error) {
  sockaddr_in in = {};
  socklen_t length = sizeof in;
  if (::getsockname(Fd(handle), reinterpret_cast<sockaddr*>(&in), &length) != 0)
    return Fail(error);
  ReadAddress(in, address, port);
  return Succeed(error);
}

int Os_SocketGetPeerName(OsSocket handle, uint8_t address[4], int* port, int* error) {
  sockaddr_in in = {};
  socklen_t length = sizeof in;
  if (::getpeername(Fd(handle), reinterpret_cast<sockaddr*>(&in), &length) != 0)
    return Fail(error);
  ReadAddress(in, address, port);
  return Succeed(error);
}

int Os_SocketPoll(OsPollEntry* entries, int count, int timeoutMs, int* ready, int* error) {
  // Up to 256 entries use a stack array; only a larger set allocates, since onHeap is sized 0
  // otherwise.
  constexpr int ON_STACK = 256;
  *ready = 0;
  if (count < 0) {
    *error = 10022;
    return 0;
  }
  pollfd onStack[ON_STACK];
  std::vector<pollfd> onHeap(size_t(count > ON_STACK ? count : 0));
  pollfd* fds = count > ON_STACK ? onHeap.data() : onStack;
  for (int i = 0; i < count; i++) {
    fds[i].fd = Fd(entries[i].handle);
    // Only read and write interest is passed; poll reports errors and hangups even without asking.
    fds[i].events = short(((entries[i].events & OS_POLL_READ) ? POLLIN : 0) |
                          ((entries[i].events & OS_POLL_WRITE) ? POLLOUT : 0));
    fds[i].revents = 0;
    // Cleared before waiting so an interrupted wait leaves no stale results.
    entries[i].revents = 0;
  }
  // Any negative timeout becomes -1, which poll treats as no limit.
  int n = ::poll(fds, nfds_t(count), timeoutMs < 0 ? -1 : timeoutMs);
  if (n < 0) {
    // A signal during the wait succeeds with *ready 0, as the header specifies.
    if (errno == EINTR) return Succeed(error);
    return Fail(error);
  }
  for (int i = 0; i < count; i++) {
    int r = 0;
    // Urgent data (POLLPRI) counts as readable.
    if (fds[i].revents & (POLLIN | POLLPRI)) r |= OS_POLL_READ;
    if (fds[i].revents & POLLOUT) r |= OS_POLL_WRITE;
    // POLLNVAL, a descriptor that is not open, is reported as an error rather than ignored.
    if (fds[i].revents & (POLLERR | POLLNVAL)) r |= OS_POLL_ERROR;
    if (fds[i].revents & POLLHUP) r |= OS_POLL_HANGUP;
    entries[i].revents = r;
    if (r) (*ready)++;
  }
  return Succeed(error);
}

int Os_WakeupOpen(OsSocket* handle, int* error) {
  // An eventfd counter: readable while above zero. Non-blocking, so signal and drain never wait.
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Fail(error);
  *handle = fd;
  return Succeed(error);
}

int Os_WakeupSignal(OsSocket handle) {
  uint64_t one = 1;
  // EAGAIN means the counter is full, so the handle is already readable and the signal counts as
  // done.
  return ::write(Fd(handle), &one, sizeof one) == ssize_t(sizeof one) || errno == EAGAIN;
}

int Os_WakeupDrain(OsSocket handle) {
  uint64_t count = 0;
  // One read returns the whole counter and resets it to zero, so a single drain clears any number
  // of signals; EAGAIN means it was already drained.
  return ::read(Fd(handle), &count, sizeof count) == ssize_t(sizeof count) || errno == EAGAIN;
}

int Os_WakeupClose(OsSocket handle) { return ::close(Fd(handle)) == 0; }

int Os_GetHostName(char* name, int size, int* error) {
  // Below 2 bytes there is no room for even one character plus the terminator, so it fails with
  // 10014.
  if (size < 2) {
    *error = 10014;
    return 0;
  }
  if (::gethostname(name, size_t(size)) != 0) return Fail(error);
  // gethostname need not terminate a truncated name, so the last byte is forced to 0.
  name[size - 1] = 0;
  return Succeed(error);
}

int Os_LookupHost(const char* name, char* canonical, int canonicalSize, uint8_t addresses[][4],
                  int maximum, int* count, int* error) {
  *count = 0;
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  // Fixing the socket type keeps each address from repeating once per socket type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* list = nullptr;
  int result = ::getaddrinfo(name, nullptr, &hints, &list);
  if (result != 0) {
    switch (result) {
      case EAI_AGAIN: *error = 11002; break;
      case EAI_FAIL: *error = 11003; break;
#ifdef EAI_NODATA
      case EAI_NODATA: *error = 11004; break;
#endif
      case EAI_ADDRFAMILY: *error = 11004; break;
      case EAI_MEMORY: *error = 10055; break;
      // A system failure reports the mapped errno, or 11003 when errno maps to 0.
      case EAI_SYSTEM: *error = MapErrno(errno) ? MapErrno(errno) : 11003; break;
      default: *error = 11001; break;  // EAI_NONAME and the rest: host not found
    }
    return 0;
  }
  if (canonical && canonicalSize > 0) {
    // Without a canonical name from the resolver, the queried name itself is copied.
    const char* text = list->ai_canonname ? list->ai_canonname : name;
    // Copies at most canonicalSize - 1 bytes; the next line terminates, since strncpy does not
    // when it truncates.
    std::strncpy(canonical, text, size_t(canonicalSize - 1));
    canonical[canonicalSize - 1] = 0;
  }
  // Stops at maximum; further addresses are dropped without error.
  for (addrinfo* entry = list; entry && *count < maximum; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || !entry->ai_addr) continue;
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    std::memcpy(addresses[*count], &in->sin_addr.s_addr, 4);
    (*count)++;
  }
  ::freeaddrinfo(list);
  // No IPv4 address copied, including when maximum is 0, fails with 11004.
  if (*count == 0) {
    *error = 11004;
    return 0;
  }
  return Succeed(error);
}

int Os_GetInterfaceAddresses(uint8_t addresses[][4], int maximum, int* count, int* error) {
  *count = 0;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(error);
  // Two rounds: interfaces other than loopback first, then loopback ones.
  for (int round = 0; round < 2; round++) {
    // The count limit stops both rounds, so a full array may hold no loopback address.
    for (ifaddrs* entry = list; entry && *count < maximum; entry = entry->ifa_next) {
      // Some entries carry no address; they and non-IPv4 entries are skipped.
      if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
      if (!(entry->ifa_flags & IFF_UP)) continue;
      int loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
      if (loopback != round) continue;
      const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      std::memcpy(addresses[*count], &in->sin_addr.s_addr, 4);
      (*count)++;
    }
  }
  ::freeifaddrs(list);
  return Succeed(error);
}

int Os_GetAdapterMac(int index, uint8_t mac[6], int* error) {
#ifdef __linux__
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(error);
  int seen = 0;
  int found = 0;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // Only AF_PACKET entries carry the link-layer address.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    if (entry->ifa_flags & IFF_LOOPBACK) continue;
    const sockaddr_ll* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    if (link->sll_halen != 6) continue;
    static const uint8_t zero[6] = {};
    // Adapters with an all-zero address count as having none and do not take an index.
    if (std::memcmp(link->sll_addr, zero, 6) == 0) continue;
    // seen counts qualifying adapters, so index 0 is the first one that passes the filters.
    if (seen++ == index) {
      std::memcpy(mac, link->sll_addr, 6);
      found = 1;
      break;
    }
  }
  ::freeifaddrs(list);
  if (!found) {
    *error = 10102;  // "No more"
    return 0;
  }
  return Succeed(error);
#else
  (void)index;
  (void)mac;
  *error = 10045;
  return 0;
#endif
}

namespace {

constexpr unsigned kRouteUp = 0x1;       // RTF_UP as the kernel writes it
constexpr unsigned kRouteGateway = 0x2;  // RTF_GATEWAY
// Caps the routing text read at 16 MiB.
constexpr size_t kRouteTableMaximum = 16 << 20;

// The next field of a line (blanks and tabs between fields); empty at the end of the line.
const char* NextField(const char** at, size_t* length) {
  // Stops at a newline or NUL without consuming it, so once a line runs out every further field is
  // empty and the caller rejects the short line.
  const char* p = *at;
  while (*p == ' ' || *p == '\t') p++;
  const char* start = p;
  while (*p && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') p++;
  *length = size_t(p - start);
  *at = p;
  return start;
}

// One to maxDigits digits of the base, nothing else.
bool ReadNumber(const char* field, size_t length, int base, size_t maxDigits, uint64_t* value) {
  // maxDigits bounds the value: 8 hex digits fit in 32 bits, 10 decimal digits well within 64.
  if (length == 0 || length > maxDigits) return false;
  *value = 0;
  for (size_t i = 0; i < length; i++) {
    char c = field[i];
    // 99 marks a non-digit; it fails every base, and hex letters fail base 10 the same way.
    int digit = 99;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (digit >= base) return false;
    *value = *value * uint64_t(base) + uint64_t(digit);
  }
  return true;
}

// A line of the table that is an IPv4 default route through a gateway: its gateway and metric.
bool ReadDefaultRoute(const char* line, uint8_t gateway[4], uint64_t* metric) {
  uint64_t fields[8] = {};
  // Columns in order: Iface, Destination, Gateway, Flags (hex), RefCnt, Use, Metric (decimal),
  // Mask (hex). Later columns are ignored.
  const int bases[8] = {0, 16, 16, 16, 10, 10, 10, 16};  // the interface name is not a number
  const char* at = line;
  for (int i = 0; i < 8; i++) {
    size_t length = 0;
    const char* field = NextField(&at, &length);
    if (i > 0 && !ReadNumber(field, length, bases[i], bases[i] == 16 ? 8 : 10, &fields[i])) return false;
    // The interface name is not parsed, only required to be present.
    if (i == 0 && length == 0) return false;
  }
  unsigned flags = unsigned(fields[3]);
  // A default route has destination 0 and mask 0; a zero gateway means a directly connected route.
  if (fields[1] != 0 || fields[7] != 0 || fields[2] == 0) return false;
  // Both flags must be set, as in Flags 0003.
  if ((flags & (kRouteUp | kRouteGateway)) != (kRouteUp | kRouteGateway)) return false;
  // The hex is the address in little-endian order, so Gateway 0101A8C0 gives bytes C0 A8 01 01,
  // that is 192.168.1.1.
  for (int i = 0; i < 4; i++) gateway[i] = uint8_t(fields[2] >> (8 * i));
  *metric = fields[6];
  return true;
}

}  // namespace

int Os_ParseRouteTable(const char* text, uint8_t address[4]) {
  // Text without any newline yields no lines and returns 0.
  const char* line = std::strchr(text, '\n');  // past the heading
  bool found = false;
  uint64_t best = 0;
  while (line) {
    // Steps past the newline to the start of the next line.
    line++;
    uint8_t gateway[4];
    uint64_t metric = 0;
    // Only a strictly lower metric replaces the choice, so among equal metrics the earliest line
    // wins.
    if (ReadDefaultRoute(line, gateway, &metric) && (!found || metric < best)) {
      std::memcpy(address, gateway, 4);
      best = metric;
      found = true;
    }
    line = std::strchr(line, '\n');
  }
  return found ? 1 : 0;
}

int Os_GetDefaultGateway(uint8_t address[4], int* error) {
  int fd = Uninterrupted([] { return ::open("/proc/net/route", O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return Fail(error);
  std::string text;
  char block[65536];
  ssize_t n = 0;
  // Reads in 64 KiB blocks until end of file, an error, or the size cap.
  while (text.size() < kRouteTableMaximum && (n = Uninterrupted([&] { return ::read(fd, block, sizeof block); })) > 0)
    text.append(block, size_t(n));
  // errno is saved before close can change it.
  int readError = n < 0 ? errno : 0;
  ::close(fd);
  // At the cap a cut-off last line is dropped; with no newline at all, rfind gives npos, npos + 1
  // wraps to 0, and the whole text is cleared.
  if (text.size() >= kRouteTableMaximum) text.erase(text.rfind('\n') + 1);  // whole lines only
  if (readError) {
    // Restores the read's errno so Fail maps the read failure, not the close.
    errno = readError;
    return Fail(error);
  }
  if (!Os_ParseRouteTable(text.c_str(), address)) {
    *error = 11004;
    return 0;
  }
  return Succeed(error);
}
