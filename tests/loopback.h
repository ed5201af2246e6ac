// Small scripted TCP and UDP servers on loopback addresses for network tests, and a capture of the
// debug log. Each TCP server runs one connection at a time on its own thread through a handler, or
// each connection on a thread of its own when it is concurrent.
#pragma once
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corelib/debug.h"
#include "corelib/socket.h"
#include "tests/testutil.h"

struct LoopbackConnection {
  Socket* socket;
  const std::atomic<bool>* stopping;
  std::vector<std::string>* requests;
  std::mutex* lock;

  // Appends what arrives within 5 s; false when the client closed or the server stops.
  bool ReadSome(std::string* text) {
    char block[4096];
    for (int slices = 0; slices < 50 && !*stopping; slices++) {
      int count = 0;
      if (Socket_Read(socket, block, sizeof block, &count) && count > 0) {
        text->append(block, size_t(count));
        return true;
      }
      if (Socket_GetError(socket) != SOCKET_ERROR_TIMEOUT) return false;
    }
    return false;
  }

  // Reads one request (header and a Content-Length body); empty when the client closed.
  std::string ReadRequest() {
    std::string text;
    size_t end;
    while ((end = text.find("\r\n\r\n")) == std::string::npos)
      if (!ReadSome(&text)) return "";
    size_t length = 0;
    size_t at = text.find("Content-Length: ");
    if (at != std::string::npos && at < end) length = std::stoul(text.substr(at + 16));
    while (text.size() < end + 4 + length)
      if (!ReadSome(&text)) break;
    std::lock_guard<std::mutex> hold(*lock);
    requests->push_back(text);
    return text;
  }

  bool Send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      if (*stopping) return false;
      int count = 0;
      if (!Socket_Write(socket, bytes.data() + sent, int(bytes.size() - sent), &count)) return false;
      sent += size_t(count);
    }
    return true;
  }

  bool Stopping() const { return *stopping; }
};

class LoopbackServer {
 public:
  using Handler = std::function<void(LoopbackConnection&)>;

  explicit LoopbackServer(Handler handler, const char* address = "127.0.0.1", bool concurrent = false)
      : handler_(std::move(handler)), concurrent_(concurrent) {
    Socket_Create(&listener_);
    IpAddress ip{};
    Address_Parse(address, &ip);
    Socket_Open(listener_, SOCKET_KIND_TCP);
    Socket_SetReuseAddress(listener_, 1);
    Socket_Bind(listener_, ip, 0);
    Socket_Listen(listener_);
    Socket_SetTimeouts(listener_, 5000, 5000, 0);
    IpAddress bound{};
    Socket_GetLocalAddress(listener_, &bound, &port_);
    address_ = address;
    thread_ = std::thread([this] { Run(); });
  }

  ~LoopbackServer() {
    stopping_ = true;
    Socket_SetCancel(listener_, 1);
    thread_.join();
    for (std::thread& served : served_) served.join();
    Socket_Destroy(&listener_);
  }

  int Port() const { return port_; }
  std::string Url(const std::string& path = "/") const {
    return "http://" + address_ + ":" + std::to_string(port_) + path;
  }
  int Connections() const { return connections_; }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
  }

 private:
  void Run() {
    while (!stopping_) {
      Socket* accepted = nullptr;
      if (!Socket_Accept(listener_, &accepted)) continue;
      connections_++;
      if (concurrent_) {
        served_.emplace_back([this, accepted] { Serve(accepted); });
      } else {
        Serve(accepted);
      }
    }
  }

  void Serve(Socket* accepted) {
    Socket_SetBlocking(accepted, 1);
    Socket_SetTimeouts(accepted, 100, 5000, 0);
    LoopbackConnection connection{accepted, &stopping_, &requests_, &lock_};
    handler_(connection);
    Socket_Destroy(&accepted);
  }

  Handler handler_;
  bool concurrent_;
  std::vector<std::thread> served_;
  Socket* listener_ = nullptr;
  int port_ = 0;
  std::string address_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex lock_;
  std::vector<std::string> requests_;
};

// Sends the debug log to a file of a fresh folder while it lives.
// A scripted UDP server on a loopback address: every datagram is kept and answered with the
// script's replies, each sent from the server's socket, from another port of its address, or from
// the next address (its last octet plus one).
class LoopbackUdpServer {
 public:
  enum From { kServer, kOtherPort, kOtherAddress };
  struct Reply {
    std::string bytes;
    From from = kServer;
  };
  using Script = std::function<std::vector<Reply>(const std::string& request)>;

  explicit LoopbackUdpServer(Script script, IpAddress address = ADDRESS_LOOPBACK)
      : script_(std::move(script)), address_(address) {
    IpAddress next = address;
    next.octet[3]++;
    Open(&sockets_[kServer], address);
    Open(&sockets_[kOtherPort], address);
    Open(&sockets_[kOtherAddress], next);
    IpAddress bound{};
    Socket_GetLocalAddress(sockets_[kServer], &bound, &port_);
    Socket_SetTimeouts(sockets_[kServer], 50, 50, 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackUdpServer() {
    stopping_ = true;
    thread_.join();
    for (Socket*& socket : sockets_) Socket_Destroy(&socket);
  }
  LoopbackUdpServer(const LoopbackUdpServer&) = delete;
  LoopbackUdpServer& operator=(const LoopbackUdpServer&) = delete;

  IpAddress Address() const { return address_; }
  int Port() const { return port_; }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
  }

 private:
  static void Open(Socket** socket, IpAddress address) {
    Socket_Create(socket);
    Socket_Open(*socket, SOCKET_KIND_UDP);
    Socket_Bind(*socket, address, 0);
  }
  void Serve() {
    while (!stopping_) {
      char buffer[2048];
      IpAddress from{};
      int fromPort = 0, count = 0;
      if (!Socket_ReadIP(sockets_[kServer], &from, &fromPort, buffer, sizeof buffer, &count) || fromPort == 0) continue;
      std::string request(buffer, size_t(count));
      {
        std::lock_guard<std::mutex> hold(lock_);
        requests_.push_back(request);
      }
      for (const Reply& reply : script_(request)) {
        int sent = 0;
        Socket_WriteIP(sockets_[reply.from], from, fromPort, reply.bytes.data(), int(reply.bytes.size()), &sent);
      }
    }
  }

  Script script_;
  IpAddress address_;
  Socket* sockets_[3] = {};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex lock_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

struct LogCapture {
  TempDir dir;
  std::string path = dir / "debug.log";
  LogCapture() { Debug_Configure(path.c_str(), DEBUG_FILE); }
  ~LogCapture() { Debug_Configure(nullptr, 0); }
  std::string Text() const { return ReadWholeFile(path); }
  bool Has(const std::string& line) const { return Text().find(line) != std::string::npos; }
};
