// A Windows host program built the way an outside project builds one: the installed header
// <nodra/nodra_interface.h> and the installed nodra.dll through its import library, nothing else
// of nodra. The device is another program: install_and_consume_windows.sh runs the simulated
// device, `nodra device`.
//
//   package-host PORT
//
// Opens a session on 127.0.0.1:PORT with the address high byte 0x7F, sends an online check and a
// registration acknowledgement (value 0x11223344, code 0x01) to device 0x000002, that is
// 127.0.0.2, and waits up to ten seconds for the device's answer to the online check: command
// 0x0101 with the payload 0a 00 01 02. (The device checks both messages.) Exits 0 when the answer
// arrived intact, 1 otherwise, 2 on bad arguments.
#include <nodra/nodra_interface.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

const uint32_t kHostIP = 0x7F000001;  // 127.0.0.1
const uint8_t kAddrHigh = 0x7F;
const uint32_t kDevice = 0x000002;    // 127.0.0.2 once the high byte is ORed in
const uint16_t kAnswerCommand = 0x0101;
const uint8_t kAnswerPayload[] = {0x0A, 0x00, 0x01, 0x02};
const int kAnswers = 1;

std::atomic<int> g_answers(0);
std::atomic<int> g_wrong(0);

void on_frame(uint16_t command, void* payload, uint32_t length, uint32_t localIP) {
    const bool intact = command == kAnswerCommand && length == sizeof kAnswerPayload &&
                        std::memcmp(payload, kAnswerPayload, length) == 0 && localIP == kHostIP;
    ++(intact ? g_answers : g_wrong);
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned long port = argc == 2 ? std::strtoul(argv[1], nullptr, 10) : 0;
    if (port == 0 || port > 65535) {
        std::fprintf(stderr, "usage: package-host PORT\n");
        return 2;
    }
    CNodraInterface host;
    host.SetCallBackFn(on_frame);
    if (host.OpenSocket(kHostIP, static_cast<uint16_t>(port), kAddrHigh) != 1) {
        std::printf("package-host: cannot open 127.0.0.1:%lu\n", port);
        return 1;
    }
    const int32_t check = host.SendOnLineCheck(kDevice);
    const int32_t ack = host.SendRegACK(kDevice, 0x11223344, 0x01);
    for (int round = 0; round < 1000 && g_answers.load() + g_wrong.load() < kAnswers; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("package-host: SendOnLineCheck %d, SendRegACK %d, %d of %d answers intact, %d wrong\n",
                static_cast<int>(check), static_cast<int>(ack), g_answers.load(), kAnswers,
                g_wrong.load());
    return check == 11 && ack == 16 && g_answers.load() == kAnswers && g_wrong.load() == 0 ? 0 : 1;
}
