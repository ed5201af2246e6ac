// plaveth-meta FILE --announce: announces the torrent to its trackers and lists the peers learnt.
#pragma once

struct Content;

// Announces "started" as the tracker client does (failing over along the tracker list), prints
// one "peer: ADDRESS:PORT" line per peer and "interval: N", then announces "stopped".
// 0 on success; 1 on failure, with the reason kept as the thread's last error (Debug_GetLastError)
// for the caller's one stderr line.
int AnnounceCommand_Run(Content* content);
