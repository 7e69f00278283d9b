/*
 * Loads the packet capture library at run time and gathers its entry points into one table of
 * function pointers. Bind runs Load a single time under a once_flag; Load tries the sonames in
 * turn, then has Resolve fill the table. The outcome is cached, so after an error is returned,
 * installing the library helps only once the process restarts.
 */
#include "proto/pcap/lib.h"

#include <dlfcn.h>

#include <mutex>

namespace bm::proto::pcap {

namespace {

// Records just the first absent symbol and leaves that slot untouched. If pcap_create and
// pcap_loop are both absent, the error names pcap_create, which Load looks up earlier.
template <class F>
bool Resolve(void* so, const char* name, F& slot, std::string& missing) {
  void* sym = dlsym(so, name);
  if (sym == nullptr) {
    if (missing.empty()) missing = name;
    return false;
  }
  slot = reinterpret_cast<F>(sym);
  return true;
}

kit::Result<const Library*> Load() {
  void* so = nullptr;
  std::string tried;
  for (const char* name : kSonames) {
    // RTLD_NOW makes unresolved symbols of the library fail here, where the next soname can still
    // be tried, not at a later call.
    so = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (so != nullptr) break;
    // dlerror clears its text once read, so it is called a single time per failed attempt.
    const char* why = dlerror();
    if (!tried.empty()) tried += "; ";
    tried += why != nullptr ? why : name;
  }
  if (so == nullptr) return kit::Error("packet capture library not found: " + tried);

  // The handle stays open for the life of the process: the entry points
  // below must stay valid.
  static Library lib;
  std::string missing;
  Resolve(so, "pcap_activate", lib.activate, missing);
  Resolve(so, "pcap_breakloop", lib.breakloop, missing);
  Resolve(so, "pcap_close", lib.close, missing);
  Resolve(so, "pcap_compile", lib.compile, missing);
  Resolve(so, "pcap_create", lib.create, missing);
  Resolve(so, "pcap_datalink", lib.datalink, missing);
  Resolve(so, "pcap_findalldevs", lib.findalldevs, missing);
  Resolve(so, "pcap_freealldevs", lib.freealldevs, missing);
  Resolve(so, "pcap_freecode", lib.freecode, missing);
  Resolve(so, "pcap_geterr", lib.geterr, missing);
  Resolve(so, "pcap_lib_version", lib.lib_version, missing);
  Resolve(so, "pcap_loop", lib.loop, missing);
  Resolve(so, "pcap_next_ex", lib.next_ex, missing);
  Resolve(so, "pcap_open_live", lib.open_live, missing);
  Resolve(so, "pcap_open_offline", lib.open_offline, missing);
  Resolve(so, "pcap_set_buffer_size", lib.set_buffer_size, missing);
  Resolve(so, "pcap_set_datalink", lib.set_datalink, missing);
  Resolve(so, "pcap_set_promisc", lib.set_promisc, missing);
  Resolve(so, "pcap_set_snaplen", lib.set_snaplen, missing);
  Resolve(so, "pcap_set_timeout", lib.set_timeout, missing);
  Resolve(so, "pcap_setfilter", lib.setfilter, missing);
  Resolve(so, "pcap_snapshot", lib.snapshot, missing);
  Resolve(so, "pcap_stats", lib.stats, missing);
  if (!missing.empty()) {
    // Unloading invalidates the pointers already stored in lib, so this path must return an error,
    // not the table.
    dlclose(so);
    return kit::Error("packet capture library lacks " + missing);
  }
  return &lib;
}

}  // namespace

kit::Result<const Library*> Bind() {
  static std::once_flag once;
  // Placeholder only: call_once holds concurrent callers back until Load has replaced it.
  static kit::Result<const Library*> bound = kit::Error("not bound");
  std::call_once(once, [] { bound = Load(); });
  return bound;
}

}  // namespace bm::proto::pcap
