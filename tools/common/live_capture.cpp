/*
 * Captures one UDP port on a network interface through libpcap and turns raw packets into
 * datagrams. open() creates the pcap handle, filters it to the port, makes it non-blocking and
 * adds its descriptor to readable_; take() then waits on that set and drains the handle through
 * on_packet(), which decodes each packet with read_packet(). take() and dropped() use handle_
 * unchecked, so open() must have succeeded first. The destructor releases the handle, also after a
 * failed open().
 */
#include "live_capture.h"

#include <pcap/pcap.h>

namespace nodra::tools {
namespace {

// libpcap's own default: any packet whole, link header included.
constexpr int kSnapshotLength = 262144;

// What pcap_dispatch() carries to on_packet() through its single user pointer. It borrows what it
// points to and lives on the stack of take(), so it is valid only during that dispatch.
struct Batch {
    int link;
    const LiveCapture::Take* take;
    std::map<std::string, std::uint64_t>* skipped;
};

// A timestamp that capture_time() rejects is replaced by the present time, so the datagram is
// still handed on.
WallClock::time_point captured_at(const timeval& stamp) {
    const auto time = capture_time(stamp.tv_sec, stamp.tv_usec);
    return time ? WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(*time))
                : WallClock::now();
}

void on_packet(u_char* user, const pcap_pkthdr* header, const u_char* data) {
    const Batch& batch = *reinterpret_cast<const Batch*>(user);
    UdpDatagram datagram{};
    const PacketRead read = read_packet(batch.link, data, header->caplen, datagram);
    if (!read.readable_link) {
        ++(*batch.skipped)["not on a link type the tools read"];
        return;
    }
    if (read.skipped != nullptr) {
        ++(*batch.skipped)[read.skipped];
        return;
    }
    (*batch.take)(datagram, captured_at(header->ts));
}

}  // namespace

struct LiveCapture::Handle {
    pcap_t* pcap = nullptr;
};

LiveCapture::~LiveCapture() {
    if (handle_ != nullptr) {
        if (handle_->pcap != nullptr) {
            pcap_close(handle_->pcap);
        }
        delete handle_;
    }
}

std::string LiveCapture::open(const std::string& interface, std::uint16_t port) {
    char error[PCAP_ERRBUF_SIZE] = {};
    handle_ = new Handle;
    const std::string where = "cannot capture on " + interface + ": ";
    pcap_t* pcap = handle_->pcap = pcap_create(interface.c_str(), error);
    if (pcap == nullptr) {
        return where + error;
    }
    // Options go in between pcap_create() and pcap_activate(); libpcap refuses them on an
    // activated handle.
    pcap_set_snaplen(pcap, kSnapshotLength);
    pcap_set_promisc(pcap, 0);
    pcap_set_immediate_mode(pcap, 1);  // each packet as it comes, not a buffer at a time
    // Positive results are warnings, with the capture running, so only negative ones count as
    // failure.
    if (const int result = pcap_activate(pcap); result < 0) {
        if (result == PCAP_ERROR_PERM_DENIED) {
            return where +
                   "permission denied: capturing needs root, or the capabilities CAP_NET_RAW and "
                   "CAP_NET_ADMIN (setcap cap_net_raw,cap_net_admin=eip on the program)";
        }
        if (result == PCAP_ERROR_NO_SUCH_DEVICE) {
            return where + "no such interface";
        }
        return where + pcap_geterr(pcap);
    }
    bpf_program program{};
    const std::string filter = "ip and udp port " + std::to_string(port);
    if (pcap_compile(pcap, &program, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
        return where + pcap_geterr(pcap);
    }
    const int filtered = pcap_setfilter(pcap, &program);
    // Freed before the result is checked, so neither outcome leaks it.
    pcap_freecode(&program);
    if (filtered != 0) {
        return where + pcap_geterr(pcap);
    }
    if (pcap_setnonblock(pcap, 1, error) != 0) {
        return where + error;
    }
    const int fd = pcap_get_selectable_fd(pcap);
    if (fd < 0) {
        return where + "the capture cannot be waited on";
    }
    if (std::string failure = readable_.open(); !failure.empty()) {
        return where + failure;
    }
    if (std::string failure = readable_.add(fd, 0); !failure.empty()) {
        return where + failure;
    }
    // Before the filter took hold the capture took any packet on the interface, and the
    // system counts those it had no room for then; they are not this port's.
    dropped_before_ = dropped();
    return {};
}

std::string LiveCapture::take(int timeout_ms, const Take& take,
                              std::map<std::string, std::uint64_t>& skipped) {
    std::vector<std::size_t> ready;
    readable_.wait(timeout_ms, ready);
    Batch batch{pcap_datalink(handle_->pcap), &take, &skipped};
    // -1 sets no packet limit; the handle is non-blocking, so this returns at once when the wait
    // ended with nothing captured.
    if (pcap_dispatch(handle_->pcap, -1, on_packet, reinterpret_cast<u_char*>(&batch)) ==
        PCAP_ERROR) {
        return pcap_geterr(handle_->pcap);
    }
    return {};
}

std::uint64_t LiveCapture::dropped() const {
    pcap_stat stats{};
    // The counts are unsigned, so a smaller current one would wrap. With 40 before and 55 now, 15
    // is returned; inside open() dropped_before_ is still 0 and the whole count comes back.
    if (pcap_stats(handle_->pcap, &stats) != 0 || stats.ps_drop < dropped_before_) {
        return 0;
    }
    return stats.ps_drop - dropped_before_;
}

}  // namespace nodra::tools
