// Internal to the HTTP server: its TLS listener option (the build with TLS only).
#pragma once

#if WITH_TLS
#include <string>

struct http_server;
struct http_worker;
struct ssl_st;
struct ssl_ctx_st;

// Bits of the TLS flags word.
enum : int {
  HTTP_TLS10 = 0x001,
  HTTP_TLS11 = 0x002,
  HTTP_TLS12 = 0x004,
  HTTP_TLS13 = 0x800,
  HTTP_TLS_PROTOCOLS = HTTP_TLS10 | HTTP_TLS11 | HTTP_TLS12 | HTTP_TLS13,
  HTTP_TLS_NOECDH = 0x008,
  HTTP_TLS_ANYKX = 0x010,
  HTTP_TLS_ECDHFIRST = 0x020,
  HTTP_TLS_ECDHONLY = 0x040,
  HTTP_TLS_KEYEXCHANGE = HTTP_TLS_NOECDH | HTTP_TLS_ANYKX | HTTP_TLS_ECDHFIRST | HTTP_TLS_ECDHONLY,
  HTTP_TLS_WEAK = 0x080,
  HTTP_TLS_HIGH = 0x100,
  HTTP_TLS_FIPS = 0x200,
  HTTP_TLS_HIGH2 = 0x400,
  HTTP_TLS_STRENGTH = HTTP_TLS_WEAK | HTTP_TLS_HIGH | HTTP_TLS_FIPS | HTTP_TLS_HIGH2,
  HTTP_TLS_SRP = 0x1000,
  HTTP_TLS_SRPFIRST = 0x2000,
  HTTP_TLS_ANYSRP = HTTP_TLS_SRP | HTTP_TLS_SRPFIRST,
};

// The cipher list the flags ask for (with or without SRP suites), before the server's own
// exclusions are added.
std::string http_tlscipherlist(int flags, bool srp);
// A new context from the server's files and flags, or null (logged).
ssl_ctx_st* http_sslcontext(http_server* server);
// Hand-shake and connection details for the worker's TLS slot, then the request itself. The
// slot's connection is closed by the caller afterwards.
void http_tlsserve(http_worker* worker);
// A server thread ends: release the TLS library's per-thread state.
void http_tlsthreadend();
void http_tlsfree(http_server* server);

// TLS-SRP (httpd_srp.cpp): the library's SRP calls are deprecated and kept to that unit.
void http_srpcontext(ssl_ctx_st* ctx, http_server* server);
int http_srpuser(ssl_st* tls, int* alert, void* server);
const char* http_srpname(ssl_st* tls);
void http_sslinfo(const ssl_st* tls, int where, int ret);
#endif
