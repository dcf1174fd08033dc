// The server's machinery, shared by its own units, its tests and its fuzz target: the
// connection queue, the callback chains, the worker's state and the thread bodies. Programs
// use web/httpd.h only.
#pragma once

#include "web/httpd.h"

// A connection accepted while every worker was busy.
struct http_queued {
  int socket;
  http_transport transport;
  uint32_t arrived;
  sockaddr_storage peer;
  socklen_t peerlen;
};

// A registered callback. Nodes are only ever appended, and `next` is published atomically,
// so workers walk a chain while another thread appends to it.
struct http_callback {
  http_callbackfn function = nullptr;
  char* label = nullptr;
  void* user = nullptr;
  std::atomic<http_callback*> next{nullptr};
};

int http_normport(int port, int fallback);  // 1-65535 and -1 kept, anything else `fallback`
int http_normworkers(int count);
// Record, events, pipe and slot events, but no thread; http_create starts the threads on it.
http_server* http_newserver(http_logfn log, http_errorfn errorpage, int httpport, int httpsport,
                            const char* certfile, const char* keyfile, const char* cafile,
                            const char* clientcafile, int tlsflags, http_srpfn srp,
                            const char* bindaddr, int workers);
// Frees a record no thread uses any more.
void http_freeserver(http_server* server);
void http_initslots(http_server* server);
void http_listenmain(void* server);
void http_workmain(void* slot);
int http_setblocking(int socket, int blocking);  // 0, or -1
// Shuts the slot's socket down and closes it (under the slot mutex).
void http_disconnect(http_slot* slot);
// http_disconnect, then http_takenext.
void http_release(http_slot* slot);
// The slot takes the oldest queued connection (busy), or is idle: one decision under the queue
// mutex, so a connection the listener queues is never left behind by a slot going idle.
void http_takenext(http_slot* slot);
// Hands a connection to the slot (it becomes busy): false when the slot's thread has
// ended. Caller holds the queue mutex.
bool http_handover(http_slot* slot, const http_queued& connection);

// What one worker keeps between connections: its request, tables and receive buffer.
struct http_worker {
  http_slot* slot = nullptr;
  http_server* server = nullptr;
  aaContext* env = nullptr;
  aaContext* form = nullptr;
  char* buf = nullptr;
  size_t bufsize = 0;                  // allocated bytes, the terminating NUL included
  size_t basesize = HTTP_RECVBUFSIZE;  // size to start with and to shrink back to
  int passes = 0;                      // loop passes since the buffer last grew
  char httpport[12] = {};
#if WITH_TLS
  char httpsport[12] = {};
#endif
  char empty[1] = {};  // the page and directory of a path without them
  // Where request bytes come from: recv() for plain TCP, the TLS read, or a test source.
  // Bytes read, 0 when the peer closed, negative on failure.
  int (*receive)(http_worker* worker, char* into, int room) = nullptr;
  void* source = nullptr;
  http_request req;
};

// 0, or -1 when the tables or the buffer cannot be made (nothing is left allocated).
int http_workerinit(http_worker* worker, http_slot* slot);
void http_workerfree(http_worker* worker);
// Reads one request through worker->receive, answers it and flushes; the connection is left
// open (the caller closes it). req.send, req.connection and req.clientaddr must be set.
void http_exchange(http_worker* worker);
