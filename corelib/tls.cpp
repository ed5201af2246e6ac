/*
 * Runs a TLS client over an already connected Socket, with OpenSSL working only on two memory
 * BIOs. Each public operation goes through Drive, which runs one OpenSSL call and then lets Flush
 * move what it produced to the socket. On WANT_READ it lets Pull move one block from the socket in
 * and tries again, until the call completes, can make no progress now, or fails. Refuse records
 * only the first failure, after which Drive refuses every later operation and Tls_GetError reports
 * it. established is set only by a completed Tls_Handshake, and Tls_Close sends close_notify only
 * then.
 */
#include "corelib/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "corelib/debug.h"
#include "corelib/memory.h"
#include "corelib/text.h"

static const char THIS_MODULE[] = "corelib/tls";
DEBUG_CLASS(TlsSession_Class, "corelib/tls");

namespace {

// Caps each socket write, each pull and the stack buffers used for them.
constexpr int kBlockSize = 16384;

}  // namespace

// OpenSSL reads from `incoming` what the socket delivered and writes into `outgoing` what the
// socket is to carry; neither touches the socket itself.
struct TlsSession {
  const char* classHandle;
  Socket* socket;
  SSL_CTX* context;
  SSL* ssl;
  BIO* incoming;
  BIO* outgoing;
  int socketClosed;  // the socket delivered its end
  int established;   // the handshake completed
  // Set once by Refuse; from then on Drive returns kFailed at once.
  int failed;
  int errorKind;
  int socketError;
  char errorText[TLS_ERROR_TEXT_SIZE];
};

namespace {

// Always returns 0 so callers can return it directly as their failure result; later calls keep the
// first kind, code and text.
int Refuse(TlsSession* s, int kind, int socketError, const char* text) {
  if (!s->failed) {
    s->failed = 1;
    s->errorKind = kind;
    s->socketError = socketError;
    Text_Copy(s->errorText, text, TLS_ERROR_TEXT_SIZE);
  }
  return 0;
}

// Hands the socket what OpenSSL wrote, as much as it takes now.
bool Flush(TlsSession* s) {
  char* pending = nullptr;
  // Only looks at the pending bytes; just those the socket took are drained afterwards. With 40000
  // pending, if the socket takes 16384, then 10000, then 0, then 26384 bytes are drained and 13616
  // wait for the next flush.
  long length = BIO_get_mem_data(s->outgoing, &pending);
  long sent = 0;
  while (sent < length) {
    int count = 0;
    int chunk = length - sent > kBlockSize ? kBlockSize : int(length - sent);
    if (!Socket_Write(s->socket, pending + sent, chunk, &count)) {
      int error = Socket_GetError(s->socket);
      return Refuse(s, TLS_ERROR_SOCKET, error, Socket_ErrorText(error));
    }
    if (count == 0) break;
    sent += count;
  }
  char discard[kBlockSize];
  while (sent > 0) {
    int taken = BIO_read(s->outgoing, discard, sent > kBlockSize ? kBlockSize : int(sent));
    if (taken <= 0) break;
    sent -= taken;
  }
  return true;
}

// Moves one block from the socket to OpenSSL; *moved 0 when there was nothing new.
bool Pull(TlsSession* s, int* moved) {
  *moved = 0;
  if (s->socketClosed) return true;
  char block[kBlockSize];
  int count = 0;
  // A failed read with no socket error is taken as the peer's end: an eof return of 0 makes
  // OpenSSL see a closed stream instead of a retry, and moved is 1 so Drive runs the operation
  // once more to meet that end.
  if (!Socket_Read(s->socket, block, sizeof block, &count)) {
    int error = Socket_GetError(s->socket);
    if (error != 0) return Refuse(s, TLS_ERROR_SOCKET, error, Socket_ErrorText(error));
    s->socketClosed = 1;
    BIO_set_mem_eof_return(s->incoming, 0);
    *moved = 1;
    return true;
  }
  if (count > 0 && BIO_write(s->incoming, block, count) != count)
    return Refuse(s, TLS_ERROR_PROTOCOL, 0, "TLS buffer failure");
  *moved = count > 0;
  return true;
}

// The failure behind an operation's result, classified and named.
int Failed(TlsSession* s, int code) {
  // Peeks without consuming, and checks in order a clean close_notify, a certificate failure named
  // by the verify result, a closed socket worded by whether the handshake had finished, and then
  // OpenSSL's reason.
  unsigned long first = ERR_peek_error();
  if (code == SSL_ERROR_ZERO_RETURN) return Refuse(s, TLS_ERROR_CLOSED, 0, "TLS session closed by the server");
  if (ERR_GET_LIB(first) == ERR_LIB_SSL && ERR_GET_REASON(first) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    char text[TLS_ERROR_TEXT_SIZE];
    Text_Format(text, sizeof text, "certificate verify failed: %s",
                X509_verify_cert_error_string(SSL_get_verify_result(s->ssl)));
    return Refuse(s, TLS_ERROR_CERTIFICATE, 0, text);
  }
  if (s->socketClosed)
    return Refuse(s, TLS_ERROR_SOCKET, 0,
                  s->established ? "connection closed without TLS close_notify"
                                               : "connection closed during the TLS handshake");
  const char* reason = first ? ERR_reason_error_string(first) : nullptr;
  char text[TLS_ERROR_TEXT_SIZE];
  Text_Format(text, sizeof text, "TLS error: %s", reason ? reason : "unknown");
  return Refuse(s, TLS_ERROR_PROTOCOL, 0, text);
}

enum class Outcome { kDone, kPending, kFailed };

// Runs one OpenSSL operation, feeding it from the socket while the socket has bytes for it.
template <typename Operation>
Outcome Drive(TlsSession* s, Operation operation, int* result) {
  if (s->failed) return Outcome::kFailed;
  for (;;) {
    // Clearing first means Failed sees only errors from this attempt.
    ERR_clear_error();
    *result = operation();
    int code = *result > 0 ? SSL_ERROR_NONE : SSL_get_error(s->ssl, *result);
    // Flushing before the code is judged sends handshake messages or alerts OpenSSL wrote even
    // when the call failed or needs more input.
    if (!Flush(s)) return Outcome::kFailed;
    if (code == SSL_ERROR_NONE) return Outcome::kDone;
    if (code == SSL_ERROR_WANT_WRITE) return Outcome::kPending;
    // WANT_READ after the socket's end can never be met, so it fails like any other error.
    if (code != SSL_ERROR_WANT_READ || s->socketClosed) {
      Failed(s, code);
      return Outcome::kFailed;
    }
    int moved = 0;
    if (!Pull(s, &moved)) return Outcome::kFailed;
    // No new bytes: the caller is to retry once the socket has more.
    if (!moved) return Outcome::kPending;
  }
}

bool Setup(TlsSession* s, const char* host) {
  s->context = SSL_CTX_new(TLS_client_method());
  if (!s->context) return false;
  SSL_CTX_set_min_proto_version(s->context, TLS1_2_VERSION);
  // Verification against the default trust paths makes a bad certificate fail the handshake, which
  // Failed then names.
  SSL_CTX_set_verify(s->context, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_default_verify_paths(s->context);
  s->ssl = SSL_new(s->context);
  s->incoming = BIO_new(BIO_s_mem());
  s->outgoing = BIO_new(BIO_s_mem());
  if (!s->ssl || !s->incoming || !s->outgoing) return false;
  // -1 makes an empty incoming BIO read as try-again, so OpenSSL asks for more input instead of
  // seeing an end until Pull finds the socket closed.
  BIO_set_mem_eof_return(s->incoming, -1);
  // The SSL now owns both BIOs, which is why Free releases them through SSL_free.
  SSL_set_bio(s->ssl, s->incoming, s->outgoing);
  SSL_set_connect_state(s->ssl);
  // An address is checked against the certificate's addresses and never sent as SNI.
  ASN1_OCTET_STRING* address = a2i_IPADDRESS(host);
  bool literal = address != nullptr;
  ASN1_OCTET_STRING_free(address);
  if (!SSL_set1_host(s->ssl, host)) return false;
  return literal || SSL_set_tlsext_host_name(s->ssl, host) == 1;
}

void Free(TlsSession* s) {
  if (s->ssl)
    SSL_free(s->ssl);  // frees both BIOs
  else {
    BIO_free(s->incoming);
    BIO_free(s->outgoing);
  }
  SSL_CTX_free(s->context);
  MEMORY_FREE(s, sizeof(TlsSession));
}

}  // namespace

int Tls_Open(TlsSession** session, Socket* socket, const char* host) {
  CHECK_POINTER(session);
  CHECK_POINTER(socket);
  CHECK_POINTER(host);
  *session = nullptr;
  auto* s = static_cast<TlsSession*>(MEMORY_ALLOC(sizeof(TlsSession)));
  s->classHandle = TlsSession_Class;
  s->socket = socket;
  ERR_clear_error();
  // An empty host is refused before any OpenSSL object exists.
  if (!host[0] || !Setup(s, host)) {
    Debug_Print("TLS session for host [%s] cannot be set up\n", host);
    Free(s);
    return 0;
  }
  *session = s;
  return 1;
}

int Tls_Close(TlsSession** session) {
  CHECK_POINTER(session);
  if (!*session) return 1;
  TlsSession* s = *session;
  CHECK_OBJECT(s, TlsSession_Class);
  // close_notify is tried only on an established, unfailed session, with one Flush whose result is
  // ignored.
  if (!s->failed && s->established) {
    ERR_clear_error();
    SSL_shutdown(s->ssl);
    Flush(s);
  }
  ERR_clear_error();
  Free(s);
  *session = nullptr;
  return 1;
}

int Tls_Handshake(TlsSession* session, int* done) {
  CHECK_OBJECT(session, TlsSession_Class);
  CHECK_POINTER(done);
  int result = 0;
  Outcome outcome = Drive(session, [session] { return SSL_do_handshake(session->ssl); }, &result);
  *done = outcome == Outcome::kDone ? 1 : 0;
  if (*done) session->established = 1;
  // Pending also returns 1, so the caller repeats until *done is 1.
  return outcome != Outcome::kFailed;
}

int Tls_Read(TlsSession* session, void* buffer, int size, int* count) {
  CHECK_OBJECT(session, TlsSession_Class);
  CHECK_POINTER(buffer);
  CHECK_POINTER(count);
  *count = 0;
  int result = 0;
  Outcome outcome = Drive(session, [session, buffer, size] { return SSL_read(session->ssl, buffer, size); }, &result);
  if (outcome == Outcome::kFailed) return 0;
  // Pending returns 1 with *count 0; only a return of 0 means failure.
  if (outcome == Outcome::kDone) *count = result;
  return 1;
}

int Tls_Write(TlsSession* session, const void* data, int size, int* count) {
  CHECK_OBJECT(session, TlsSession_Class);
  CHECK_POINTER(count);
  *count = 0;
  if (session->failed) return 0;
  if (!Flush(session)) return 0;
  // While earlier output still waits for the socket, no new data is encrypted; the call returns 1
  // with *count 0 so the caller offers it again later.
  if (size <= 0 || Tls_WantsOutput(session)) return 1;
  CHECK_POINTER(data);
  int result = 0;
  Outcome outcome = Drive(session, [session, data, size] { return SSL_write(session->ssl, data, size); }, &result);
  if (outcome == Outcome::kFailed) return 0;
  if (outcome == Outcome::kDone) *count = result;
  return 1;
}

int Tls_WantsOutput(TlsSession* session) {
  CHECK_OBJECT(session, TlsSession_Class);
  return BIO_ctrl_pending(session->outgoing) > 0 ? 1 : 0;
}

int Tls_HasBuffered(TlsSession* session) {
  CHECK_OBJECT(session, TlsSession_Class);
  if (session->failed) return 0;
  // Counts both decrypted bytes held inside the SSL and received bytes not yet processed, either
  // of which a further Tls_Read can use without the socket delivering more.
  return (SSL_pending(session->ssl) > 0 || BIO_ctrl_pending(session->incoming) > 0) ? 1 : 0;
}

int Tls_GetError(TlsSession* session, int* socketError, char* text, int size) {
  CHECK_OBJECT(session, TlsSession_Class);
  CHECK_POINTER(socketError);
  CHECK_POINTER(text);
  *socketError = session->socketError;
  Text_Copy(text, session->errorText, size);
  // The text is cut to size; the kind, code and text are those of the first Refuse.
  return session->errorKind;
}
