// The host's interface addresses as a drop-down table for listen-address settings.

#include "web/iflist.h"

#include <pcap/pcap.h>

#include <cstdio>

#include "foundation/aacontext.h"
#include "foundation/netaddr.h"

aaContext* iflist2aa(aaContext* list) {
  aaContext* aa = list;
  if (aa == nullptr) {
    // Insertion order keeps the "all interfaces" entry at the head of the drop-down.
    aa = aa_new(AA_ORDERED);
    if (aa == nullptr) return nullptr;
    aa_set(aa, "", "Listen on all interfaces", AA_COPYKEY | AA_COPYVAL);
  }
  int taken = 0;
  char errbuf[PCAP_ERRBUF_SIZE];
  pcap_if_t* devices = nullptr;
  if (pcap_findalldevs(&devices, errbuf) == 0 && devices != nullptr) {
    for (pcap_if_t* d = devices; d != nullptr; d = d->next) {
      for (pcap_addr_t* a = d->addresses; a != nullptr; a = a->next) {
        if (a->addr == nullptr) continue;
        char host[129];
        sockaddr2str(a->addr, host, sizeof host);
        // An empty text would collide with the "" key of the "all interfaces" entry.
        if (host[0] == '\0') continue;
        char label[256];
        // At most 140 + 2 + 50 + 1 = 193 characters, so the closing bracket is never cut off.
        snprintf(label, sizeof label, "%.140s (%.50s)", d->description ? d->description : d->name,
                 host);
        // A later device with the same address replaces the label.
        if (aa_replace(aa, host, label, AA_COPYVAL) == 0)
          aa_set(aa, host, label, AA_COPYKEY | AA_COPYVAL);
        taken++;
      }
    }
  }
  if (devices != nullptr) pcap_freealldevs(devices);
  if (taken > 0) {
    // Reached only once an address was found, so a failed call adds nothing to the caller's table.
    if (aa_get(aa, "127.0.0.1") == nullptr)
      aa_set(aa, "127.0.0.1", "Loopback Interface (127.0.0.1)", AA_COPYKEY | AA_COPYVAL);
    return aa;
  }
  // Only a table created here is freed; the caller keeps its own.
  if (list == nullptr) aa_free(aa);
  return nullptr;
}

aaContext* iflist2aa() { return iflist2aa(nullptr); }
