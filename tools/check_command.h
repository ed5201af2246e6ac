// plaveth-meta FILE --check DIR: lays the torrent out under DIR and checks the data there.
#pragma once

struct Content;

// Prints "pieces_present: N/M" and "bytes_left: X"; 0 on success, 1 on failure.
int CheckCommand_Run(Content* content, const char* folder);
