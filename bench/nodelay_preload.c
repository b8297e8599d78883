/* Preloaded into plx-server by bench/ticket_bench.sh for its second round: every accepted
 * connection gets TCP_NODELAY, so that an answer written in two pieces (headers, then body) is
 * not held back by Nagle's algorithm until the client's delayed acknowledgement (about 40 ms on
 * loopback). With it, the round shows the cost of the requests themselves. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

static int nodelay(int fd) {
    if (fd >= 0) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
}

int accept(int socket, struct sockaddr* address, socklen_t* length) {
    static int (*real)(int, struct sockaddr*, socklen_t*);
    if (!real) real = (int (*)(int, struct sockaddr*, socklen_t*))dlsym(RTLD_NEXT, "accept");
    return nodelay(real(socket, address, length));
}

int accept4(int socket, struct sockaddr* address, socklen_t* length, int flags) {
    static int (*real)(int, struct sockaddr*, socklen_t*, int);
    if (!real) real = (int (*)(int, struct sockaddr*, socklen_t*, int))dlsym(RTLD_NEXT, "accept4");
    return nodelay(real(socket, address, length, flags));
}
