/* call_recv_tick_test.cpp -- the receive worker's loop: arrivals only queue, and
 * the play-out deadline follows the clock whatever arrives. */
#include <stdio.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "call_fixture.h"
#include "sys/thread.h"

namespace {

class RecvTickTest : public CallFixture {};

/* A member sends 3000 empty voice datagrams as fast as it can: each used to
 * run a play-out step and move the deadline 100 ms on, minutes ahead in
 * the end. Now it never gets more than one period ahead of the clock. */
TEST_F(RecvTickTest, EmptyVoiceDatagramsDoNotMoveTheDeadline) {
    CkTestPeer bob("127.0.0.4", 0);
    AddNewConfMember(bob.addr);
    state.inCall = 1;
    std::thread worker(RecvWorker, outsock);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(outsock->localPort());
    to.sin_addr.s_addr = htonl(0x7F000001);
    int32_t ahead = 0;
    for (int i = 0; i < 3000; i++) {
        UDPPacket p;
        BuildCKPacket(p, 0, (uint16_t)(i + 1), nullptr);
        sendto(bob.fd, p.buf, p.len, 0, (sockaddr *)&to, sizeof to);
        ahead = std::max(ahead, (int32_t)(times.nextTickMs.load() - getTimeMs()));
        if (i % 100 == 99) CKSleep(2); /* let the worker keep up */
    }
    CKSleep(300);
    ahead = std::max(ahead, (int32_t)(times.nextTickMs.load() - getTimeMs()));
    state.quit = 1;
    worker.join();
    state.inCall = 0;
    printf("[ figures  ] 3000 empty voice datagrams: the play-out deadline at most %d ms ahead of "
           "the clock\n",
           ahead);
    EXPECT_LE(ahead, 101) << "the deadline ran " << ahead << " ms ahead of the clock";
}

} // namespace
