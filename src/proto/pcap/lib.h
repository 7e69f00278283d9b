// The packet-capture library (libpcap), bound at run time with dlopen and
// dlsym, never linked: a host without it runs the agent all the same, and
// only capture is unavailable there.
//
// The types below declare just what this program passes to and reads from
// the library, after its documented interface; handles stay opaque.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>
#include <string>

#include "kit/error.h"

namespace bm::proto::pcap {

// pcap_t: a capture handle, opaque.
struct PcapHandle;

// struct pcap_pkthdr: the header the library hands over with each frame.
struct PktHdr {
  timeval ts;       // capture time
  uint32_t caplen;  // bytes captured
  uint32_t len;     // bytes on the wire
};

// struct bpf_program: a compiled filter, filled by compile, freed by freecode.
struct BpfProgram {
  unsigned int bf_len;
  void* bf_insns;
};

// struct pcap_addr and pcap_if: the device list of findalldevs.
struct PcapAddr {
  PcapAddr* next;
  sockaddr* addr;
  sockaddr* netmask;
  sockaddr* broadaddr;
  sockaddr* dstaddr;
};
struct PcapIf {
  PcapIf* next;
  char* name;
  char* description;
  PcapAddr* addresses;
  uint32_t flags;
};
inline constexpr uint32_t kIfLoopback = 0x00000001;  // PCAP_IF_LOOPBACK

// struct pcap_stat.
struct PcapStat {
  unsigned int ps_recv;
  unsigned int ps_drop;
  unsigned int ps_ifdrop;
};

// PCAP_ERRBUF_SIZE: the room the library may write an error text into.
inline constexpr size_t kErrbufSize = 256;

// The per-frame handler of pcap_loop.
using LoopHandler = void (*)(unsigned char* user, const PktHdr* header, const unsigned char* bytes);

// The library's entry points this program uses.
struct Library {
  int (*activate)(PcapHandle*);
  void (*breakloop)(PcapHandle*);
  void (*close)(PcapHandle*);
  int (*compile)(PcapHandle*, BpfProgram*, const char* expr, int optimize, uint32_t netmask);
  PcapHandle* (*create)(const char* source, char* errbuf);
  int (*datalink)(PcapHandle*);
  int (*findalldevs)(PcapIf** devices, char* errbuf);
  void (*freealldevs)(PcapIf* devices);
  void (*freecode)(BpfProgram*);
  char* (*geterr)(PcapHandle*);
  const char* (*lib_version)();
  int (*loop)(PcapHandle*, int count, LoopHandler handler, unsigned char* user);
  int (*next_ex)(PcapHandle*, PktHdr** header, const unsigned char** bytes);
  PcapHandle* (*open_live)(const char* device, int snaplen, int promisc, int timeout_ms, char* errbuf);
  PcapHandle* (*open_offline)(const char* path, char* errbuf);
  int (*set_buffer_size)(PcapHandle*, int bytes);
  int (*set_datalink)(PcapHandle*, int link_type);
  int (*set_promisc)(PcapHandle*, int on);
  int (*set_snaplen)(PcapHandle*, int snaplen);
  int (*set_timeout)(PcapHandle*, int timeout_ms);
  int (*setfilter)(PcapHandle*, BpfProgram*);
  int (*snapshot)(PcapHandle*);
  int (*stats)(PcapHandle*, PcapStat*);
};

// The sonames tried in order: Debian's first.
inline constexpr const char* kSonames[] = {"libpcap.so.0.8", "libpcap.so.1", "libpcap.so"};

// Binds the library on the first call and gives the same answer on every
// later one: its entry points, or why it is not there (no such library, or
// an entry point missing). Any thread.
[[nodiscard]] kit::Result<const Library*> Bind();

}  // namespace bm::proto::pcap
