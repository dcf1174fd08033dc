// The embedded HTTP/1.0 server of both programs: one listener thread hands each accepted
// connection to an idle thread of a fixed worker pool; the worker reads exactly one request,
// runs the security and the process callback chains and closes the connection.
//
// Other units hold an http_server only as a handle: they read its stop flag and register
// callbacks. Page handlers read the http_request they are given and write their answer with
// http_send, http_sendstr and http_printf.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "foundation/aacontext.h"
#include "foundation/threads.h"

#if WITH_TLS
struct ssl_st;
struct ssl_ctx_st;
#endif

struct http_request;
struct http_server;

enum : int {
  HTTP_MAXWORKERS = 1024,      // worker slots held inline in every server record
  HTTP_DEFAULTWORKERS = 10,    // a worker count of 0 or less
  HTTP_OUTBUFSIZE = 100000,    // output buffer of a request
  HTTP_RECVBUFSIZE = 12288,    // receive buffer a worker starts with and shrinks back to
  HTTP_MAXREQUEST = 20000000,  // largest request unless lowered
  HTTP_SECURITY = 1,           // http_addcallback types
  HTTP_PROCESS = 2,
  HTTP_RECVCUTOFF_MS = 3000,      // one receive, while every worker is busy
  HTTP_REQUESTCUTOFF_MS = 10000,  // all receives of one request, while every worker is busy
  HTTP_SENDCUTOFF_MS = 120000,    // one send, while every worker is busy
  HTTP_HEADERCUTOFF_MS = 2000,    // a whole request header after arrival, while others wait
  HTTP_LISTENBACKLOG = 511,       // connections the kernel holds before they are accepted
  HTTP_MAXQUEUED = 1024,          // accepted connections waiting for a worker
};

// Log hook: positive levels for start-up and shut-down faults, negative levels for faults of
// one request or socket.
typedef void (*http_logfn)(int level, const char* format, ...);
// Error page: writes the whole answer for an HTTP status; returns the last output result.
typedef int (*http_errorfn)(http_request* request, int status, const char* format, ...);
// Security and process callbacks: 0 not mine, 200 allowed / handled, else an HTTP status.
typedef int (*http_callbackfn)(http_request* request);
// Sends over a request's connection: bytes sent, or a negative value on failure.
typedef int (*http_sendfn)(void* connection, const void* data, int length);
// TLS-SRP password source: user, event (0 password wanted, 1 login failed), buffer, size.
typedef int (*http_srpfn)(const char* user, int event, char* buffer, int size);

// A worker slot's life; the values are what the status page and the tests read.
enum http_slotstate : int {
  HTTP_SLOT_ENDED = -2,  // the worker thread has ended
  HTTP_SLOT_NOTSTARTED = -1,
  HTTP_SLOT_IDLE = 0,
  HTTP_SLOT_BUSY = 1,
};

// How a connection reached the server.
enum http_transport : int {
  HTTP_TRANSPORT_NONE = 0,
  HTTP_TRANSPORT_TCP = 1,  // plain TCP
  HTTP_TRANSPORT_TLS = 2,
};

// The listener's progress, start-up to shut-down.
enum http_listenstate : int {
  HTTP_LISTEN_STOPPED = -4,
  HTTP_LISTEN_STARTING = -3,
  HTTP_LISTEN_LISTENING = -2,
  HTTP_LISTEN_WORKERSSTARTING = -1,
  HTTP_LISTEN_RUNNING = 0,
};

// One worker thread's place in the server. Times are mstime() readings, 0 meaning unset.
struct http_slot {
  event_ms* event = nullptr;  // signalled when a connection is handed over (or a stop)
  char clientaddr[48] = {};   // numeric client address; written under `mutex`
  std::atomic<http_slotstate> state{HTTP_SLOT_NOTSTARTED};
  std::atomic<int> socket{-1};  // the connection, -1 when none; closed under `mutex`
  std::atomic<http_transport> transport{HTTP_TRANSPORT_NONE};
  std::atomic<uint32_t> readsince{0};     // the receive in progress began
  std::atomic<uint32_t> lastread{0};      // the latest receive began
  std::atomic<uint32_t> sendsince{0};     // the send in progress began (0: none or exempt)
  std::atomic<uint32_t> requestsince{0};  // the first receive of the request being read began
  std::atomic<uint32_t> arrived{0};       // the listener accepted the connection
  std::atomic<int> headerwhole{0};        // the request header has arrived whole
  sockaddr_storage peer = {};             // the client, as accept gave it
  socklen_t peerlen = 0;
  std::mutex mutex;  // closing the socket against forced shut-downs
#if WITH_TLS
  ssl_st* tls = nullptr;
  std::atomic<const char*> cipher{nullptr};
  std::atomic<const char*> protocol{nullptr};
  char certname[69] = {};  // client certificate CN, at most 64 characters
#endif
  http_server* server = nullptr;
};

// Defined in web/httpd_internal.h.
struct http_queued;
struct http_callback;

struct http_server {
  std::atomic<int> stop{0};  // 1 once stopping (or a thread gave up); pages may read it
  std::atomic<http_listenstate> listenstate{HTTP_LISTEN_STOPPED};
  int httpport = 80;  // -1: plain HTTP off
  int workers = HTTP_DEFAULTWORKERS;
  std::atomic<int> allbusy{0};  // the listener found no idle worker on its last look
  int httpsocket = -1;          // listener thread only
  std::atomic<int> ipv6{1};     // the listening sockets are IPv6 sockets
  std::atomic<int> maxrequest{HTTP_MAXREQUEST};
  event_ms* startup = nullptr;  // listener and workers reached a state
  event_ms* wakeup = nullptr;   // a worker became free (while all were busy) or ended
  http_slot slots[HTTP_MAXWORKERS];
  http_logfn log = nullptr;
  http_errorfn errorpage = nullptr;
  std::atomic<http_callback*> security{nullptr};
  std::atomic<http_callback*> process{nullptr};
#if WITH_TLS
  int httpsport = -1;
  int httpssocket = -1;
  ssl_ctx_st* tlsctx = nullptr;
  char* certfile = nullptr;
  char* keyfile = nullptr;
  char* cafile = nullptr;
  char* clientcafile = nullptr;
  int tlsflags = 0;
  http_srpfn srp = nullptr;
#endif
  char* bindaddr = nullptr;   // null: all interfaces
  int sigpipe[2] = {-1, -1};  // written once to wake the listener's poll on a stop

  // Connections accepted while no worker was idle, oldest first. The hand-over of a
  // connection to a slot (by the listener, or by a worker that finished) and a slot's
  // change to idle happen under `queuemutex`, so no connection waits beside an idle worker.
  std::mutex queuemutex;
  http_queued* queue = nullptr;  // ring of HTTP_MAXQUEUED entries
  int queuehead = 0;
  std::atomic<int> queued{0};
  std::mutex callbackmutex;          // serialises appends to the chains
  std::atomic<int> threads{0};       // server threads that may still touch this record
  http_server* abandoned = nullptr;  // chain of records kept after a shut-down time-out
};

struct http_request {
  aaContext* form = nullptr;    // query string and POST body values, names without case
  aaContext* env = nullptr;     // CGI-style variables
  char* page = nullptr;         // last path segment, URL-decoded ("" when none)
  char* directory = nullptr;    // path before its last slash, not decoded ("" when none)
  char* querystring = nullptr;  // after "?" in the target, or null
  char* postdata = nullptr;     // POST body cut at its Content-Length, or null
  int postlength = 0;
  char* method = nullptr;
  void* user = nullptr;  // the running callback's user pointer
  char clientaddr[48] = {};
  void* connection = nullptr;  // the socket number (plain TCP) or the TLS connection
  http_sendfn send = nullptr;
  http_server* server = nullptr;
  int headstate = 0;           // how far the answer's status line has gone out (httpd_output)
  uint32_t firstbuffered = 0;  // when the oldest byte now buffered was added
  int buffered = 0;
  char outbuf[HTTP_OUTBUFSIZE];
  http_slot* slot = nullptr;
};
// The text fields point into the worker's receive buffer: valid while the callbacks run.

// ---- server ----------------------------------------------------------------------------------

// A running server, or null (after logging why). Ports: 1-65535 kept, -1 off, else 80
// (HTTPS: 443). Workers: 0 or less gives 10, more than 1,024 gives 1,024. A bind address that
// is null, blank or "0.0.0.0" means all interfaces. Without TLS the HTTPS port, the four file
// names, the TLS flags and the SRP callback are ignored.
http_server* http_create(http_logfn log, http_errorfn errorpage, int httpport, int httpsport,
                         const char* certfile, const char* keyfile, const char* cafile,
                         const char* clientcafile, int tlsflags, http_srpfn srp,
                         const char* bindaddr, int workers);
// http_create in two steps, for callbacks that must be in place before the first client is
// served: a server that does not listen yet (null when it cannot be made), then the start of
// its listener and workers (0, or -1 after logging why; the caller then destroys it).
http_server* http_prepare(http_logfn log, http_errorfn errorpage, int httpport, int httpsport,
                          const char* certfile, const char* keyfile, const char* cafile,
                          const char* clientcafile, int tlsflags, http_srpfn srp,
                          const char* bindaddr, int workers);
int http_start(http_server* server);
// 0 when every thread stopped in time; 1 when a stop time-out was logged (the record then
// stays allocated for the threads still using it); -1 for a null server.
int http_destroy(http_server* server);
// Appends to the security (type 1) or process (type 2) chain; callbacks run in registration
// order, also when added while the server runs. 0, or -1 when memory is short; other types
// are ignored and give 0.
int http_addcallback(http_server* server, http_callbackfn function, void* user, const char* label,
                     int type);
// Largest request a worker reads, for requests read after the call.
void http_setmaxrequest(http_server* server, int bytes);
// Prints "message (level)" to standard output.
void http_defaultlog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// ---- request handling ------------------------------------------------------------------------

// Parses "name=value&..." into the table (names and values URL-decoded, owned by the table;
// a later name replaces an earlier one). The text is cut while parsing and restored.
// 0; -1 for a null table or text, or when storing a pair failed; -2 when a name or value
// decodes to a NUL byte or holds a "%" not followed by two hex digits (that pair is not
// stored; the others are).
int http_parseform(aaContext* form, char* text);
// The default error page: "HTTP/1.0 <status> OK", then "Error <status> <text>" and the message.
int http_error(http_request* request, int status, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The built-in pages "status" and "test-cgi": 200 answered, 0 not one of them.
int http_statuspage(http_request* request);
// Security callback: 200 for the client "127.0.0.1" or "::1", else 403.
int http_localhostonly(http_request* request);
// The table's value for the name, or null.
const char* http_getvar(aaContext* table, const char* name);

// ---- output ----------------------------------------------------------------------------------

// Buffered write: the length, or the negative result of a failed send.
int http_send(http_request* request, const void* data, int length);
int http_sendstr(http_request* request, const char* text);
int http_printf(http_request* request, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// Sends what is buffered: the send result; -1 when the connection is closed or only part of
// the buffer went out (the part that went out is dropped from the buffer).
int http_flush(http_request* request);
// Closes the request's connection.
void http_close(http_request* request);
// Sends all bytes: the length; the count sent when a later send failed; or the negative
// result of a send that failed before any byte went out.
int http_tcpsend(int socket, const void* data, int length);
#if WITH_TLS
int http_sslsend(ssl_st* tls, const void* data, int length);
#endif
// Serves a file of the document directory for the request's directory and page:
// 200 sent, 0 not handled, 406 bad path, 412 no document directory.
int http_sendfile(http_request* request, const char* docdir);
