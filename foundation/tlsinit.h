// The TLS library's process-wide start and clean-up (admin flavour only).
#pragma once

#if WITH_TLS
// Start and release of the TLS library for the whole process. sslcleanup also releases the
// calling thread's state; nothing of the library may be used after it.
int sslinit();
void sslcleanup();
#endif
