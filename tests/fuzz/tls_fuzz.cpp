// libFuzzer target: the TLS record path of the HTTP client. A request to https://127.0.0.1 meets a
// server on a loopback connection whose bytes come from the input, all on this thread with the
// client stepped by hand. The server's certificate, from an authority made at start-up, is trusted
// through SSL_CERT_FILE. The first byte chooses the setting:
//   bits 0-1  0: the input, raw, where the server's handshake is expected
//             1: a real handshake, then the input as the HTTP answer in TLS records, then a bare close
//             2: a real handshake, then the input raw on the socket (records the client must refuse)
//             3: as 1, with close_notify before the close
//   bits 2-3  the TLS record size for the answer: 1, 7, 300 or 16384 bytes
//   bit 4     the client asks for a persistent connection (HTTP/1.1)
// A run must end (within a bound, the server having closed), succeed only after a real handshake,
// and leave no tracked memory; the sanitizers and libFuzzer's leak check cover the rest.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "corelib/debug.h"
#include "corelib/memory.h"
#include "corelib/socket.h"
#include "corelib/thread.h"
#include "corelib/webget.h"
#include "tests/fuzz/fuzz_listener.h"
#include "tests/testutil.h"
#include "tests/tls_peer.h"

namespace {

constexpr double kRunLimitSeconds = 5;
const size_t kRecordSizes[4] = {1, 7, 300, 16384};

TempDir* gDir;
SSL_CTX* gServerContext;
Socket* gListener;
std::string gUrl;

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "tls_fuzz: %s\n", what);
  std::abort();
}

// The server's side of one request.
struct Server {
  int mode = 0;
  size_t record = 1;
  std::string input;
  Socket* connection = nullptr;
  SSL* ssl = nullptr;
  BIO* in = nullptr;
  BIO* out = nullptr;
  std::string outgoing;  // bytes for the socket
  std::string request;
  bool answered = false;
  bool closed = false;

  ~Server() {
    if (ssl) SSL_free(ssl);
    if (connection) Socket_Destroy(&connection);
  }

  void Accept() {
    if (connection) return;
    Socket* accepted = nullptr;
    if (!Socket_Accept(gListener, &accepted) || !accepted) return;
    connection = accepted;
    Socket_SetBlocking(connection, 0);
    if (mode == 0) {
      outgoing = input;
      answered = true;
      return;
    }
    ssl = SSL_new(gServerContext);
    in = BIO_new(BIO_s_mem());
    out = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in, -1);
    SSL_set_bio(ssl, in, out);
    SSL_set_accept_state(ssl);
  }

  // What arrives: handed to TLS, or dropped when the server plays raw bytes.
  void Receive() {
    char block[4096];
    int count = 0;
    while (Socket_Read(connection, block, sizeof block, &count) && count > 0)
      if (ssl) BIO_write(in, block, count);
  }

  void TakeTlsOutput() {
    char block[4096];
    int count;
    while ((count = BIO_read(out, block, sizeof block)) > 0) outgoing.append(block, size_t(count));
  }

  // Steps the handshake and reads the request; once it is in, the answer goes out.
  void StepTls() {
    ERR_clear_error();
    if (!SSL_is_init_finished(ssl)) {
      int result = SSL_do_handshake(ssl);
      if (result <= 0 && SSL_get_error(ssl, result) != SSL_ERROR_WANT_READ) answered = true;  // nothing to say
      TakeTlsOutput();
      if (result <= 0) return;
    }
    char block[4096];
    int count;
    while ((count = SSL_read(ssl, block, sizeof block)) > 0) request.append(block, size_t(count));
    TakeTlsOutput();
    if (answered || request.find("\r\n\r\n") == std::string::npos) return;
    answered = true;
    if (mode == 2) {
      outgoing += input;
      return;
    }
    for (size_t at = 0; at < input.size(); at += record)
      SSL_write(ssl, input.data() + at, int(std::min(record, input.size() - at)));
    if (mode == 3) SSL_shutdown(ssl);
    TakeTlsOutput();
  }

  void Send() {
    while (!outgoing.empty()) {
      int written = 0;
      if (!Socket_Write(connection, outgoing.data(), int(outgoing.size()), &written)) {
        outgoing.clear();
        answered = true;
        return;
      }
      if (written == 0) return;
      outgoing.erase(0, size_t(written));
    }
  }

  void Turn() {
    Accept();
    if (!connection || closed) return;
    Receive();
    if (ssl) StepTls();
    Send();
    if (answered && outgoing.empty()) {
      Socket_Disconnect(connection);
      closed = true;
    }
  }
};

void Run(uint8_t control, const std::string& input) {
  WebGet* web = nullptr;
  WebGet_Create(&web);
  WebGet_SetBlocking(web, 0);
  WebGet_SetAttempts(web, 1);
  WebGet_SetTimeout(web, 2);
  WebGet_SetMaxBody(web, 1 << 20);
  WebGet_SetRedirectLimit(web, 0);  // one connection per run: the server takes no second one
  if (control & 0x10) WebGet_SetPersistent(web, 1);
  int success = 0;
  {
    Server server;
    server.mode = control & 3;
    server.record = kRecordSizes[control >> 2 & 3];
    server.input = input;
    Require(WebGet_SetUrl(web, gUrl.c_str()) == 1, "URL refused");
    double start = Time_PreciseSeconds();
    while (WebGet_Process(web, &success)) {
      Require(Time_PreciseSeconds() - start < kRunLimitSeconds, "request neither finished nor failed");
      server.Turn();
    }
    Require(WebGet_GetPhase(web) == WEBGET_PHASE_DONE, "request not done");
    Require(!success || server.mode == 1 || server.mode == 3, "success without a verified server");
  }
  WebGet_CloseConnection(web, 1);
  WebGet_Destroy(&web);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Memory_SetTracking(1);
  Memory_Init(MEMORY_MAXIMUM);
  Debug_Configure(nullptr, 0);
  Socket_Init();
  gDir = new TempDir;
  std::unique_ptr<TestCertificate> authority(TestCertificate::Authority("tls_fuzz authority"));
  std::unique_ptr<TestCertificate> server(TestCertificate::Server(*authority, "IP:127.0.0.1"));
  WriteWholeFile(*gDir / "ca.pem", authority->Pem());
  setenv("SSL_CERT_FILE", (*gDir / "ca.pem").c_str(), 1);
  setenv("SSL_CERT_DIR", gDir->path.c_str(), 1);
  gServerContext = server->ServerContext();
  int port = 0;
  Require(OpenLoopbackListener(&gListener, &port), "no loopback listener");
  gUrl = "https://127.0.0.1:" + std::to_string(port) + "/x";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int64_t bytesBefore = Memory_GetBytesInUse();
  Run(data[0], std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  Require(Memory_GetBytesInUse() == bytesBefore, "tracked memory leaked");
  return 0;
}
