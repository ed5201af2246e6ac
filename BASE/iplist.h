// Peer address list: the endpoints a torrent knows of (BitTorrent peers and web seeds), with
// their state, how often each was heard of and tried, transfer totals and times, and the choice
// of the next address to contact. The list is capped; lookups by address and the choice of the
// next contact go through indexes, never a walk of every entry. Every operation takes the lock.
//
// An entry handed out stays valid while it is contacting (1) or Good (2). Expire and an Add into a
// full list free entries in any other state, so a connection sets its entry to 1 (incoming ones
// too) before it keeps the pointer, and drops the pointer once it has set the closing state.
#pragma once
#include <cstdint>

#include "corelib/socket.h"

constexpr int IPLIST_KIND_PEER = 1;
constexpr int IPLIST_KIND_WEBSEED = 2;

constexpr int IPLIST_SOURCE_TRACKER = 2;
constexpr int IPLIST_SOURCE_INCOMING = 3;
constexpr int IPLIST_SOURCE_DHT = 4;

constexpr int IPLIST_CONTACTING = 1;
constexpr int IPLIST_GOOD = 2;
constexpr int IPLIST_CLOSED = 3;
constexpr int IPLIST_FILTERED = 4;
constexpr int IPLIST_BLOCKED = 5;  // sent more corrupt pieces than good ones, and more than one
constexpr int IPLIST_IDLE = 100;
constexpr int IPLIST_FAILED = 101;

constexpr int IPLIST_DEFAULT_CAPACITY = 4000;
constexpr double IPLIST_EXPIRY = 3600;

struct IPList;
struct IPEntry;

int IPList_Create(IPList** list);
int IPList_Destroy(IPList** list);

// Matching: same address and kind and, when ports tell peers apart there and both ports are known,
// the same port. A new address gets state idle; a known one counts one more hearing, its attempt count
// starts again and a given port replaces the old one. A full list drops its least recently active
// entry that is neither contacting nor Good; when there is none the address is refused (0).
int IPList_Add(IPList* list, IpAddress address, int port, int kind, IPEntry** entry);
int IPList_Find(IPList* list, IpAddress address, int port, int kind, IPEntry** entry);
// A walk of every entry: for occasional use, not per turn.
int IPList_FindByPeerId(IPList* list, const uint8_t peerId[20], IPEntry** entry);
// Among idle and failed entries of the kind tried at most max-attempts times and not within the
// retry interval: the least tried, lowest address first. It becomes contacting and counts one
// more attempt.
int IPList_NextToContact(IPList* list, int kind, IPEntry** entry);
// When an entry of the kind may next be contacted (now when one may be already); 0 when none will.
int IPList_NextContactTime(IPList* list, int kind, double* when);

int IPList_SetState(IPList* list, IPEntry* entry, int state);
int IPList_GetState(IPList* list, IPEntry* entry);
int IPList_SetSource(IPList* list, IPEntry* entry, int source);
int IPList_GetSource(IPList* list, IPEntry* entry);
// State Good, one more Good connection, the Good time starts.
int IPList_MarkGood(IPList* list, IPEntry* entry);
int IPList_SetPeerId(IPList* list, IPEntry* entry, const uint8_t peerId[20]);
int IPList_GetTotals(IPList* list, IPEntry* entry, int64_t* bytesRead, int64_t* bytesSent);
int IPList_SetTotals(IPList* list, IPEntry* entry, int64_t bytesRead, int64_t bytesSent);
int IPList_GetEndpoint(IPList* list, IPEntry* entry, IpAddress* address, int* port);
int IPList_GetCounts(IPList* list, IPEntry* entry, int* heard, int* attempts, int* good);
// Seconds the entry spent Good, the current stretch included.
double IPList_GetGoodTime(IPList* list, IPEntry* entry);

// Every entry idle with its counts at 0.
int IPList_ResetStates(IPList* list);
// Drops every entry neither contacting nor Good whose last activity (heard of, tried or Good) is
// more than the expiry ago, with one log line each.
int IPList_Expire(IPList* list);
int IPList_Clear(IPList* list);
int IPList_Count(IPList* list);
// A walk of every entry (for a status line): entries of the kind, and how many were tried at least once.
int IPList_CountTried(IPList* list, int kind, int* known, int* tried);

// Port matching (the manager's allow-local-IP switch) tells peers apart by port only at loopback
// and private addresses, where several may share an address; a public address is one peer.
int IPList_SetMatchPort(IPList* list, int on);
int IPList_PortTellsApart(int matchPort, IpAddress address);
int IPList_SetRetryInterval(IPList* list, double seconds);
int IPList_SetMaxAttempts(IPList* list, int attempts);
// At least 1; a list above a new capacity drops entries at its next additions.
int IPList_SetCapacity(IPList* list, int entries);
