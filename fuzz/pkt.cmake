bm_fuzz(pkt DEPS proto_pcap_pkt)
