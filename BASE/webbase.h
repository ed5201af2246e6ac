// Web base: a torrent's web seeds, one web peer per URL of the content's reliable-source list.
// The content base creates it, switches it on and off with the torrent (the switch is acted on at
// the next pass) and gives it a pass on every manager turn. The member list is guarded by the
// mutex; the web peers run on the manager thread.
#pragma once
#include <cstdint>

#include "BASE/webpeer.h"

struct Base;
struct SliceQueue;
struct SocketWatch;
struct WebBase;
struct WebMember;

int WebBase_Create(WebBase** web);
// Stops the web base; members still in use are logged; every member is freed.
int WebBase_Destroy(WebBase** web);
// Once only (fatal otherwise).
int WebBase_SetParent(WebBase* web, Base* base);
// On: at the next pass the counters start again, the sources are scanned and every member starts
// up. Off: every member shuts down. Nothing happens when the flag is unchanged.
int WebBase_SetActive(WebBase* web, int active);
// The piece order given to new web peers (the picker's modes).
int WebBase_SetReadMode(WebBase* web, int mode);
// Connections per server and bytes of pieces in a row per request, given to new web peers.
int WebBase_SetRequestShape(WebBase* web, int connections, int64_t runBytes);
// Members for the URLs of the reliable-source list, none for URLs no longer listed.
int WebBase_ScanSources(WebBase* web);
// One pass: every live member's step, then the purge of removed members no walk holds.
int WebBase_Process(WebBase* web);
// Every member's connection joins the watch; *due becomes no later than the next member's deadline.
int WebBase_Watch(WebBase* web, SocketWatch* watch, double* due);

// A walk of the live members: each one handed out is held until released or passed.
int WebBase_First(WebBase* web, WebMember** member);
int WebBase_Next(WebBase* web, WebMember** member);
int WebBase_Release(WebBase* web, WebMember* member);
WebPeer* WebBase_PeerOf(WebMember* member);

// Live members, and those among them fetching (not failed or closed) as of the last pass.
int WebBase_GetCount(WebBase* web);
int WebBase_GetWorkingCount(WebBase* web);
// Sums over every member since the start, as of the last pass.
int WebBase_GetStatistics(WebBase* web, WebPeerTotals* totals);
// Per second, as of the last pass: over the last second or so, since the start, and the most
// seen. Read: bytes received from the servers; write: bytes written to the content.
int WebBase_GetReadRates(WebBase* web, double* current, double* average, double* peak);
int WebBase_GetWriteRates(WebBase* web, double* current, double* average, double* peak);
// One log line: the torrent's short name, the average and current read rates in KB/s, the live
// members and a state letter for each (cut with "..." after 300 characters).
int WebBase_LogSummary(WebBase* web);
// For the piece picker: every live member holds every piece, so each adds 1 to each count (after
// zeroing them with clear); a count stays at most 250 and the swarm's log tells when one reached it.
int WebBase_AddAvailability(WebBase* web, uint8_t* counts, int32_t size, int clear);
// For the piece picker: the request queues that are not empty, and whether a web seed fetches
// the piece.
void WebBase_ForEachRequestQueue(WebBase* web, void (*visit)(void* arg, SliceQueue* queue), void* arg);
int WebBase_IsFetching(WebBase* web, int32_t index);
