// The host's network interface addresses, for listen-address drop-downs.
#pragma once

struct aaContext;

// Fills `list` (or a new insertion-ordered table headed by "" = "Listen on all interfaces")
// with numeric address text -> "device (address)" for every IPv4 and IPv6 address of every
// capture device, then "127.0.0.1" = "Loopback Interface (127.0.0.1)" unless present.
// Returns the table, or null when no address was found (a table created here is freed
// then; the caller's is left as it was).
aaContext* iflist2aa(aaContext* list);
aaContext* iflist2aa();
