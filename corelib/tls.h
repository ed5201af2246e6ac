// TLS client sessions over an already connected non-blocking TCP socket. The session never waits:
// every call moves what the socket takes or holds now, and says what it needs next. Certificates
// are verified against the system's store (OpenSSL's default paths, so SSL_CERT_FILE and
// SSL_CERT_DIR apply) with the host name or address checked; the host name is also sent as SNI.
// Verification cannot be turned off. The socket stays the caller's: closing a session never closes it.
#pragma once

#include "corelib/socket.h"

// What a failed session met (Tls_GetError).
constexpr int TLS_ERROR_NONE = 0;
constexpr int TLS_ERROR_CLOSED = 1;       // the server ended the session cleanly (close_notify)
constexpr int TLS_ERROR_SOCKET = 2;       // the socket failed or closed without close_notify
constexpr int TLS_ERROR_CERTIFICATE = 3;  // the server's certificate could not be verified
constexpr int TLS_ERROR_PROTOCOL = 4;     // anything else the TLS layer refused

constexpr int TLS_ERROR_TEXT_SIZE = 160;

struct TlsSession;

// 0 (with a log line) when the session cannot be set up, e.g. an unusable host name.
int Tls_Open(TlsSession** session, Socket* socket, const char* host);
// Sends close_notify when it can without waiting; frees the session and clears the pointer.
int Tls_Close(TlsSession** session);

// Moves the handshake on: 1 with *done 0 while it goes on, 1 with *done 1 once it is complete,
// 0 when it failed (see Tls_GetError).
int Tls_Handshake(TlsSession* session, int* done);
// As Socket_Read on a non-blocking socket: success with 0 when nothing is ready. A failure ends
// the session; Tls_GetError tells a clean close from a cut or an error.
int Tls_Read(TlsSession* session, void* buffer, int size, int* count);
// As Socket_Write: takes bytes only when the socket took what went before; count 0 otherwise.
int Tls_Write(TlsSession* session, const void* data, int size, int* count);

// Readiness the session waits for: output while encrypted bytes wait for the socket.
int Tls_WantsOutput(TlsSession* session);
// 1 when bytes already taken from the socket wait to be read: a wait for input would not end.
int Tls_HasBuffered(TlsSession* session);

// The kind of the failure and its text ("certificate verify failed: certificate has expired"),
// *socketError the socket's code when it was the socket.
int Tls_GetError(TlsSession* session, int* socketError, char* text, int size);
