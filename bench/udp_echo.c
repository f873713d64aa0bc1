/* udp_echo.c -- the reference for the locator benchmark: the least a UDP
 * server can do, answering each datagram with the same bytes to its sender,
 * one blocking recvfrom and one sendto each, on one thread.
 *
 *   build/udp_echo IP PORT     (runs until SIGTERM or SIGINT)
 *
 * Prints "udp_echo ready PORT" once bound (PORT 0 picks a free one), and on
 * the way out "udp_echo answered N". */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static volatile sig_atomic_t stop;

static void onSignal(int sig) {
    (void)sig;
    stop = 1;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s IP PORT\n", argv[0]);
        return 2;
    }
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)atoi(argv[2]));
    if (s < 0 || inet_pton(AF_INET, argv[1], &a.sin_addr) != 1 ||
        bind(s, (struct sockaddr *)&a, sizeof a) != 0) {
        perror("udp_echo: bind");
        return 1;
    }
    socklen_t alen = sizeof a;
    getsockname(s, (struct sockaddr *)&a, &alen);

    /* No SA_RESTART: a signal ends the blocking recvfrom. */
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);
    printf("udp_echo ready %u\n", (unsigned)ntohs(a.sin_port));
    fflush(stdout);

    unsigned long answered = 0;
    unsigned char buf[65536];
    while (!stop) {
        struct sockaddr_in from;
        socklen_t flen = sizeof from;
        ssize_t n = recvfrom(s, buf, sizeof buf, 0, (struct sockaddr *)&from, &flen);
        if (n < 0) {
            if (errno == EINTR) continue;
            perror("udp_echo: recvfrom");
            break;
        }
        if (sendto(s, buf, (size_t)n, 0, (struct sockaddr *)&from, flen) == n) answered++;
    }
    printf("udp_echo answered %lu\n", answered);
    close(s);
    return 0;
}
