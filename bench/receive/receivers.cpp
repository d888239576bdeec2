#include "receive/receivers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <pthread.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <nodra/nodra_interface.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "loopback.h"
#include "protocol/frame.h"
#include "receive/tally.h"
#include "transport/receive_limits.h"

namespace nodra::bench {
namespace {

using namespace std::chrono_literals;

// The loops get what the library's worker has: 4 KB per datagram, the same receive queue asked
// for, the same batch where they take batches.
constexpr std::size_t kBufferSize = RECV_BUFFER_SIZE;
constexpr int kQueueBytes = RECV_QUEUE_BYTES;
constexpr unsigned kBatch = static_cast<unsigned>(RECV_BATCH_SIZE);

// The datagram's verdict and the callback, as the library's session does them, through a
// pointer. `truncated`: the system cut the datagram short.
struct FrameHandler {
    FrameCallBack callback = on_frame;

    void operator()(std::uint8_t* data, std::size_t length, bool truncated = false) const {
        Frame frame{};
        if (classify_datagram(data, length, truncated, frame) == Verdict::kAccepted) {
            callback(frame.command, const_cast<std::uint8_t*>(frame.payload), frame.length,
                     kHostIP);
        }
    }
};

// A UDP socket on 127.0.0.1:port with the library's receive queue, or -1.
int open_host_socket(std::uint16_t port, bool blocking) {
    const int fd = bound_udp_socket(kHostIP, port, blocking ? 0 : SOCK_NONBLOCK);
    if (fd >= 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kQueueBytes, sizeof kQueueBytes);
        // A safety net only: stop() wakes a blocked receive at once with shutdown().
        const timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    return fd;
}

// Waits, boundedly, for a thread that has just been started to publish its id.
pid_t await_thread_id(const std::atomic<pid_t>& id) {
    for (int i = 0; i < 2000 && id.load() == 0; ++i) {
        std::this_thread::sleep_for(1ms);
    }
    return id.load();
}

// A thread of the benchmark's own that receives: named as profilers show it (at most 15
// characters), its id published for its CPU time and wakeups before start() returns.
class ReceivingThread {
public:
    template <typename Body>
    void start(const char* name, Body body) {
        thread_ = std::thread([this, name, body] {
            ::pthread_setname_np(::pthread_self(), name);
            id_.store(::gettid());
            body();
        });
        await_thread_id(id_);
    }
    bool running() const { return thread_.joinable(); }
    void join() { thread_.join(); }
    pid_t id() const { return id_.load(); }

private:
    std::thread thread_;
    std::atomic<pid_t> id_{0};
};

std::vector<pid_t> task_ids() {
    std::vector<pid_t> ids;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks)) {
            if (entry->d_name[0] != '.') {
                ids.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
            }
        }
        ::closedir(tasks);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The library, through a public header and the shared library, as a host uses it.
class SessionReceiver : public Receiver {
public:
    bool start(std::uint16_t port) override {
        const std::vector<pid_t> before = task_ids();
        if (!open(port)) {
            return false;
        }
        // The one thread the session added is its worker.
        for (const pid_t id : task_ids()) {
            if (!std::binary_search(before.begin(), before.end(), id)) {
                thread_id_ = id;
            }
        }
        return true;
    }
    pid_t thread_id() const override { return thread_id_; }
    bool final_counters(nodra_stats& out) const override {
        out = counters_;
        return true;
    }

protected:
    // Opens a session on 127.0.0.1:port with the callback installed; false when it fails.
    virtual bool open(std::uint16_t port) = 0;

    nodra_stats counters_{};

private:
    pid_t thread_id_ = 0;
};

// The C++ class with its 1.0 callback, which gets neither the sender nor a context.
class ClassReceiver : public SessionReceiver {
public:
    void stop() override {
        // Read last thing before the close; by then the senders are done and the queue drained.
        if (handle_ != nullptr) {
            handle_->GetStats(&counters_, sizeof counters_);
        }
        handle_.reset();
    }

protected:
    bool open(std::uint16_t port) override {
        handle_ = std::make_unique<CNodraInterface>();
        handle_->SetCallBackFn(on_frame);
        if (handle_->OpenSocket(kHostIP, port, 0x7F) != 1) {
            handle_.reset();
            return false;
        }
        return true;
    }

private:
    std::unique_ptr<CNodraInterface> handle_;
};

// One frame from the C interface to the same callback work as everywhere else.
void hand_on(FrameCallBack handler, const nodra_frame& frame) {
    handler(frame.command, const_cast<std::uint8_t*>(frame.payload), frame.length, frame.local_ip);
}

// The C interface on a worker session: a callback with the sender's address and the host's
// context, called once a frame (nodra_set_callback) or once a receive batch
// (nodra_set_batch_callback). Its counters are always on.
class CInterfaceReceiver : public SessionReceiver {
public:
    explicit CInterfaceReceiver(bool batch) : batch_(batch) {}
    ~CInterfaceReceiver() override { stop(); }
    void stop() override {
        if (session_ != nullptr) {
            ::nodra_close(session_);
            ::nodra_get_stats(session_, &counters_, sizeof counters_);
        }
        ::nodra_destroy(session_);
        session_ = nullptr;
    }

protected:
    bool open(std::uint16_t port) override {
        session_ = ::nodra_create();
        if (session_ == nullptr || install() != 0 ||
            ::nodra_open(session_, kHostIP, port, 0x7F) != 0) {
            stop();
            return false;
        }
        return true;
    }

private:
    int install() {
        return batch_ ? ::nodra_set_batch_callback(session_, deliver_batch, &handler_)
                      : ::nodra_set_callback(session_, deliver, &handler_);
    }

    static void deliver(void* context, const nodra_frame* frame) {
        hand_on(*static_cast<const FrameCallBack*>(context), *frame);
    }

    static void deliver_batch(void* context, const nodra_frame* frames, std::size_t count) {
        const FrameCallBack handler = *static_cast<const FrameCallBack*>(context);
        for (std::size_t i = 0; i < count; ++i) {
            hand_on(handler, frames[i]);
        }
    }

    const bool batch_;
    nodra_session* session_ = nullptr;
    FrameCallBack handler_ = on_frame;
};

// A pull session read on a thread of the benchmark's own, as a host's loop reads it: batches of
// up to 64 from nodra_receive, waiting without a time limit; the close in stop() ends the wait.
class PullReceiver : public Receiver {
public:
    ~PullReceiver() override { stop(); }

    bool start(std::uint16_t port) override {
        session_ = ::nodra_create();
        if (session_ == nullptr || ::nodra_open_pull(session_, kHostIP, port, 0x7F) != 0) {
            ::nodra_destroy(session_);
            session_ = nullptr;
            return false;
        }
        thread_.start("nodra pull", [this] { run(); });
        return true;
    }

    void stop() override {
        if (!thread_.running()) {
            return;
        }
        ::nodra_close(session_);
        thread_.join();
        ::nodra_get_stats(session_, &counters_, sizeof counters_);
        ::nodra_destroy(session_);
        session_ = nullptr;
    }

    pid_t thread_id() const override { return thread_.id(); }
    bool final_counters(nodra_stats& out) const override {
        out = counters_;
        return true;
    }

private:
    static constexpr std::size_t kPullBatch = 64;

    void run() {
        nodra_frame frames[kPullBatch];
        // Negative once the session is closed.
        for (int count; (count = ::nodra_receive(session_, frames, kPullBatch, -1)) >= 0;) {
            for (int i = 0; i < count; ++i) {
                hand_on(handler_, frames[i]);
            }
        }
    }

    nodra_session* session_ = nullptr;
    FrameCallBack handler_ = on_frame;
    nodra_stats counters_{};
    ReceivingThread thread_;
};

// A raw socket drained by a thread of its own; stop() raises a flag and wakes a blocked receive.
class LoopReceiver : public Receiver {
public:
    // `name`: the receiving thread's, as profilers show it (at most 15 characters).
    LoopReceiver(bool blocking, const char* name) : blocking_(blocking), name_(name) {}
    ~LoopReceiver() override { stop(); }

    bool start(std::uint16_t port) override {
        fd_ = open_host_socket(port, blocking_);
        if (fd_ < 0) {
            return false;
        }
        thread_.start(name_, [this] { run(); });
        return true;
    }

    void stop() override {
        if (!thread_.running()) {
            return;
        }
        stop_.store(true, std::memory_order_release);
        ::shutdown(fd_, SHUT_RD);
        thread_.join();
        ::close(fd_);
        fd_ = -1;
    }

    pid_t thread_id() const override { return thread_.id(); }

protected:
    virtual void run() = 0;
    bool stopping() const { return stop_.load(std::memory_order_acquire); }

    // One recvfrom into `buffer`; a datagram that fits goes to the frame check.
    void receive_one(std::uint8_t* buffer) {
        sockaddr_in source{};
        socklen_t source_length = sizeof source;
        // MSG_TRUNC: the datagram's whole length, so that an oversized one is seen and dropped.
        const ssize_t length = ::recvfrom(fd_, buffer, kBufferSize, MSG_TRUNC,
                                          reinterpret_cast<sockaddr*>(&source), &source_length);
        if (length >= 0) {
            handle_(buffer, static_cast<std::size_t>(length));
        }
    }

    int fd_ = -1;
    FrameHandler handle_;

private:
    const bool blocking_;
    const char* const name_;
    ReceivingThread thread_;
    std::atomic<bool> stop_{false};
};

// Blocking recvmmsg, which returns as soon as one datagram is there. With `addresses` it takes
// each sender's address, as any receiver that reports the sender must: the kernel's copy of it
// costs about as much again as the frame check, so that loop is the fair limit for the library,
// and the bare one the limit of the system call itself.
class RecvmmsgReceiver : public LoopReceiver {
public:
    explicit RecvmmsgReceiver(bool addresses)
        : LoopReceiver(true, addresses ? "recvmmsg+addr" : "recvmmsg loop"),
          addresses_(addresses) {}

protected:
    void run() override {
        const std::unique_ptr<std::uint8_t[]> buffers(new std::uint8_t[kBatch * kBufferSize]);
        mmsghdr messages[kBatch] = {};
        iovec vectors[kBatch];
        sockaddr_in sources[kBatch];
        for (unsigned i = 0; i < kBatch; ++i) {
            vectors[i] = {buffers.get() + i * kBufferSize, kBufferSize};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_name = addresses_ ? &sources[i] : nullptr;
        }
        while (!stopping()) {
            for (unsigned i = 0; i < kBatch && addresses_; ++i) {
                messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
            }
            const int count = ::recvmmsg(fd_, messages, kBatch, MSG_WAITFORONE, nullptr);
            for (int i = 0; i < count && !stopping(); ++i) {
                handle_(buffers.get() + static_cast<std::size_t>(i) * kBufferSize,
                        messages[i].msg_len, (messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0);
            }
        }
    }

private:
    const bool addresses_;
};

// Blocking recvfrom, one datagram per call.
class RecvfromReceiver : public LoopReceiver {
public:
    RecvfromReceiver() : LoopReceiver(true, "recvfrom loop") {}

protected:
    void run() override {
        const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kBufferSize]);
        while (!stopping()) {
            receive_one(buffer.get());
        }
    }
};

// One datagram per pass of a non-blocking socket and a 1 ms pause after every pass.
class PacedReceiver : public LoopReceiver {
public:
    PacedReceiver() : LoopReceiver(false, "paced loop") {}

protected:
    void run() override {
        const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kBufferSize]);
        while (!stopping()) {
            receive_one(buffer.get());
            std::this_thread::sleep_for(1ms);
        }
    }
};

// libuv's UDP handle on a loop of its own thread, as a libuv program receives.
class LibuvReceiver : public Receiver {
public:
    ~LibuvReceiver() override { stop(); }

    bool start(std::uint16_t port) override {
        ::uv_loop_init(&loop_);
        ::uv_udp_init(&loop_, &udp_);
        udp_.data = this;
        const sockaddr_in address = ipv4(kHostIP, port);
        if (::uv_udp_bind(&udp_, reinterpret_cast<const sockaddr*>(&address), 0) != 0) {
            ::uv_close(reinterpret_cast<uv_handle_t*>(&udp_), nullptr);
            ::uv_run(&loop_, UV_RUN_DEFAULT);
            ::uv_loop_close(&loop_);
            return false;
        }
        int queue = kQueueBytes;
        ::uv_recv_buffer_size(reinterpret_cast<uv_handle_t*>(&udp_), &queue);
        ::uv_async_init(&loop_, &stop_, on_stop);
        stop_.data = this;
        ::uv_udp_recv_start(&udp_, on_alloc, on_receive);
        thread_.start("libuv loop", [this] { ::uv_run(&loop_, UV_RUN_DEFAULT); });
        return true;
    }

    void stop() override {
        if (!thread_.running()) {
            return;
        }
        ::uv_async_send(&stop_);
        thread_.join();
        ::uv_loop_close(&loop_);
    }

    pid_t thread_id() const override { return thread_.id(); }

private:
    static LibuvReceiver& of(uv_handle_t* handle) {
        return *static_cast<LibuvReceiver*>(handle->data);
    }

    static void on_alloc(uv_handle_t* handle, std::size_t /*suggested*/, uv_buf_t* buffer) {
        *buffer = ::uv_buf_init(reinterpret_cast<char*>(of(handle).buffer_), kBufferSize);
    }

    static void on_receive(uv_udp_t* udp, ssize_t length, const uv_buf_t* buffer,
                           const sockaddr* source, unsigned flags) {
        // Zero with no source: nothing more to read now. UV_UDP_PARTIAL: longer than the buffer.
        if (length < 0 || source == nullptr) {
            return;
        }
        of(reinterpret_cast<uv_handle_t*>(udp))
            .handle_(reinterpret_cast<std::uint8_t*>(buffer->base),
                     static_cast<std::size_t>(length), (flags & UV_UDP_PARTIAL) != 0);
    }

    static void on_stop(uv_async_t* async) {
        LibuvReceiver& self = of(reinterpret_cast<uv_handle_t*>(async));
        ::uv_udp_recv_stop(&self.udp_);
        ::uv_close(reinterpret_cast<uv_handle_t*>(&self.udp_), nullptr);
        ::uv_close(reinterpret_cast<uv_handle_t*>(&self.stop_), nullptr);
    }

    uv_loop_t loop_{};
    uv_udp_t udp_{};
    uv_async_t stop_{};
    std::uint8_t buffer_[kBufferSize];
    FrameHandler handle_;
    ReceivingThread thread_;
};

template <typename T>
std::unique_ptr<Receiver> make() {
    return std::make_unique<T>();
}

template <bool kAddresses>
std::unique_ptr<Receiver> make_recvmmsg() {
    return std::make_unique<RecvmmsgReceiver>(kAddresses);
}

template <bool kBatch>
std::unique_ptr<Receiver> make_c_interface() {
    return std::make_unique<CInterfaceReceiver>(kBatch);
}

}  // namespace

const std::vector<ReceiverKind>& receiver_kinds() {
    static const std::vector<ReceiverKind> kinds = {
        {"nodra class", make<ClassReceiver>},
        {"nodra C", make_c_interface<false>},
        {"nodra batch", make_c_interface<true>},
        {"nodra pull", make<PullReceiver>},
        {"recvmmsg loop with sender addresses", make_recvmmsg<true>},
        {"recvmmsg loop", make_recvmmsg<false>},
        {"recvfrom loop", make<RecvfromReceiver>},
        {"libuv", make<LibuvReceiver>},
        {"1 ms pacing", make<PacedReceiver>},
    };
    return kinds;
}

std::uint16_t start_on_free_port(Receiver& receiver) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        // The system picks a free port; the receiver then binds that number, which seldom fails.
        const int probe = open_host_socket(0, false);
        if (probe < 0) {
            continue;
        }
        const std::uint16_t port = local_port(probe);
        ::close(probe);
        if (port != 0 && receiver.start(port)) {
            return port;
        }
    }
    return 0;
}

}  // namespace nodra::bench
